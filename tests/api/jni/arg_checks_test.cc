// The argument checks of the natives: the first failure alone is traced and answered, and nothing
// after it is looked at. No virtual machine is needed: with a null environment a check that read
// an array would crash.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "api/jni/fs/native_args.h"
#include "proto/common.pb.h"
#include "tests/support/trace_capture.h"

namespace vekt::fs {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ArgChecks, TheFirstFailureIsTheOnlyOneTracedAndNothingAfterItIsRead) {
  TraceCapture capture;
  const int given = 0;
  KvStoreKey key;
  std::optional<KvStoreKey> end;
  // A given array that the parse would have to read through the (null) environment.
  const auto array = reinterpret_cast<jbyteArray>(0x10);

  EXPECT_EQ(ArgChecks(nullptr, "LookupKV")
                .Given(&given, "could not get path name ")
                .Given(nullptr, "could not get key ")
                .Parses(array, &key, "KvStoreKey could not be parsed.")
                .ParsesIfGiven(array, &end, "end key could not be parsed.")
                .Given(nullptr, "a later argument")
                .err(),
            EINVAL);
  const std::string lines = capture.Take();
  EXPECT_EQ(Count(lines, "LookupKV failed, could not get key "), 1u) << lines;
  EXPECT_EQ(Count(lines, "LookupKV failed,"), 1u) << lines;
  EXPECT_FALSE(end.has_value());

  // An optional array not given is no failure and is left unread.
  EXPECT_EQ(ArgChecks(nullptr, "ScanKV")
                .Given(&given, "could not get Fid.")
                .ParsesIfGiven(nullptr, &end, "end key could not be parsed.")
                .err(),
            0);
  EXPECT_FALSE(end.has_value());
  EXPECT_EQ(Count(capture.Take(), "ScanKV failed,"), 0u);
}

}  // namespace
}  // namespace vekt::fs
