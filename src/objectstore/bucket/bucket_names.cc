#include "objectstore/bucket/bucket_names.h"

#include <string_view>

#include "base/ip_addr.h"
#include "objectstore/bucket/error_text.h"

namespace vekt::fs {

namespace {

constexpr size_t kMaxBucketNameLen = 4095;
constexpr std::string_view kReservedPrefix = "vekt.";

bool AllowedChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The reason a name is refused, or null.
const char* Refusal(std::string_view name) {
  if (name.empty() || name.size() > kMaxBucketNameLen) {
    return "InvalidName, check bucketname length";
  }
  if (name.starts_with(kReservedPrefix)) {
    return "InvalidName, pattern reserved for vekt internal volumes";
  }
  for (const char c : name) {
    if (!AllowedChar(c)) return "InvalidName, Allowed chars:[a-z0-9.-]";
  }
  // As a path component these are the parent and its parent: a bucket made or removed under
  // either name would be some other directory.
  if (name == "." || name == "..") return "InvalidName, . and .. not allowed";
  if (IpAddr().parseString(name, true)) return "InvalidName, IPAddress not allowed";
  return nullptr;
}

}  // namespace

bool isBucketNameValid(const char* bucketName, char* errString, size_t maxErrLen) {
  const char* reason = Refusal(bucketName);
  if (reason == nullptr) return true;
  WriteErrorText(errString, maxErrLen, reason);
  return false;
}

bool isValidIPAddress(const char* ip) {
  if (ip == nullptr) return false;
  IpAddr addr;
  return addr.parseString(ip, true);
}

}  // namespace vekt::fs
