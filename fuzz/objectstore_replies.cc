// What ZIVU and the host-statistics service tell the object store's administration (objectstore/):
// a bucket's create location and an account's creation reply, whose volume name, path and
// properties become the argument text of a volume command; the command's output lines, whose
// status line is the verdict; the error texts copied into a caller's buffer; and bucket names.
// Each reply comes as bytes or laid out from texts that hold blanks, dashes and NULs. Whatever
// arrives, an accepted command line fits its buffer with its NUL and reads back as flags each
// followed by one value, the name and path exactly as given; the verdict is that of the first
// status line; an error text is a NUL-terminated prefix of what was said.

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "objectstore/bucket/bucket_names.h"
#include "objectstore/bucket/error_text.h"
#include "objectstore/volume/command_lines.h"
#include "proto/clustermetrics.pb.h"
#include "proto/zivuobjectstore.pb.h"
#include "proto/zivus3server.pb.h"

using namespace vekt::fs;

namespace {

// A short text of pieces that meet the command line's rules and break them.
std::string AText(FuzzedDataProvider& in) {
  static constexpr const char* kPieces[] = {"vol", "a.b", "/mapr/x", "-",    " ", "\t",   "",
                                            "9",   "\n",  "+",       "\xff", "=", "-json"};
  std::string text;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) text += in.PickValueInArray(kPieces);
  if (in.ConsumeIntegralInRange(0, 15) == 0) text.insert(text.size() / 2, 1, '\0');
  return text;
}

int32_t ANumber(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange(-2, 12) : in.ConsumeIntegral<int32_t>();
}

void AProperties(FuzzedDataProvider& in, zivu::AeObjectStoreProperties* props) {
  if (in.ConsumeBool()) props->set_minreplication(ANumber(in));
  if (in.ConsumeBool()) props->set_desiredreplication(ANumber(in));
  if (in.ConsumeBool()) props->set_labelname(AText(in));
  if (in.ConsumeBool()) props->set_metalabelname(AText(in));
  if (in.ConsumeBool()) props->set_topology(AText(in));
  if (in.ConsumeBool()) props->set_dareenabled(in.ConsumeBool());
  if (in.ConsumeBool()) props->set_numecdatacolumns(ANumber(in));
  if (in.ConsumeBool()) props->set_numecparitycolumns(ANumber(in));
  if (in.ConsumeBool()) props->set_numeclocalparitycolumns(ANumber(in));
  if (in.ConsumeBool()) props->set_ectopology(AText(in));
  if (in.ConsumeBool()) props->set_eclabelname(AText(in));
}

// A reply as bytes of the wire, or laid out by `layout`.
template <typename Reply, typename Layout>
Reply AReply(FuzzedDataProvider& in, Layout layout) {
  Reply reply;
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    (void)reply.ParsePartialFromString(in.ConsumeRandomLengthString(512));
  } else {
    layout(reply);
  }
  return reply;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = line.find(' ', at);
    words.push_back(line.substr(at, end == std::string_view::npos ? line.npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return words;
}

// A line that a command accepted: inside its buffer, of flags each with one value but the last,
// "-json", and with `name` after -name and `path` (when given) after -path.
void CheckLine(const std::vector<char>& buffer, const char* name, const char* path) {
  const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\0', buffer.size()));
  FUZZ_CHECK(end != nullptr);
  const std::string_view line(buffer.data(), end - buffer.data());
  for (const char c : line) FUZZ_CHECK(c != '\t' && c != '\n' && c != '\r' && c != '\v');
  std::vector<std::string_view> words = Words(line);
  // The one pair of blanks of the create line.
  std::erase(words, std::string_view());
  FUZZ_CHECK(!words.empty() && words.back() == "-json");
  words.pop_back();
  FUZZ_CHECK(words.size() % 2 == 0);
  bool namedOnce = false, pathOnce = path == nullptr;
  for (size_t i = 0; i < words.size(); i += 2) {
    FUZZ_CHECK(words[i].size() > 1 && words[i][0] == '-');
    FUZZ_CHECK(!words[i + 1].empty() && words[i + 1][0] != '-');
    if (words[i] == "-name") {
      FUZZ_CHECK(!namedOnce && words[i + 1] == name);
      namedOnce = true;
    } else if (words[i] == "-path") {
      FUZZ_CHECK(!pathOnce && words[i + 1] == path);
      pathOnce = true;
    }
  }
  FUZZ_CHECK(namedOnce && pathOnce);
}

// The volume a location or an account reply would have made: the create, mount and remove lines
// of its name and path, as the administration hands them over (as C texts).
void Commands(FuzzedDataProvider& in, const std::string& volumeName, const std::string& volumePath,
              bool isInlineEc, const zivu::AeObjectStoreProperties& props) {
  std::vector<char> buffer(in.ConsumeBool() ? 5120 : in.ConsumeIntegralInRange(0, 160), '\x55');
  char* args = buffer.empty() ? nullptr : buffer.data();
  const int room = static_cast<int>(buffer.size());
  const char* name = volumeName.c_str();
  const char* path = volumePath.c_str();
  if (FillCreateCommandRequest(args, room, in.ConsumeIntegral<int>(), path, name, in.ConsumeBool(),
                               in.ConsumeBool(), isInlineEc, props) == 0) {
    CheckLine(buffer, name, path);
  }
  if (FillMountCommand(args, room, name, path) == 0) CheckLine(buffer, name, path);
  if (FillRemoveCommand(args, room, name) == 0) CheckLine(buffer, name, nullptr);
}

// The verdict read afresh: the first line that, without blanks around it, opens with a status.
ExecCmdStatus Verdict(const clustermetrics::ExecuteCommandResponse& resp) {
  for (const std::string& line : resp.stdoutlines()) {
    const size_t first = line.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(first);
    if (rest.starts_with(R"("status":"OK",)")) return ExecCmdStatus::Success;
    if (rest.starts_with(R"("status":"PARTIAL",)")) return ExecCmdStatus::Partial_Success;
    if (rest.starts_with(R"("status":"ERROR",)")) return ExecCmdStatus::Error;
  }
  return ExecCmdStatus::No_Response;
}

void ErrorText(FuzzedDataProvider& in, const std::string& text) {
  const size_t room = in.ConsumeBool() ? kObjectStoreErrorLen : in.ConsumeIntegralInRange(0, 8);
  std::vector<char> buffer(room + 1, '\x55');
  WriteErrorText(room == 0 ? nullptr : buffer.data(), room, text);
  FUZZ_CHECK(buffer[room] == '\x55');
  if (room == 0) return;
  const size_t n = strnlen(buffer.data(), room);
  FUZZ_CHECK(n < room);
  FUZZ_CHECK(std::string_view(text).substr(0, n) == std::string_view(buffer.data(), n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      const auto location = AReply<zivu::GetBucketCreateLocationResponse>(in, [&](auto& reply) {
        reply.set_status(in.PickValueInArray({0, 2, 22}));
        reply.set_volumename(AText(in));
        reply.set_volumepath(AText(in));
        if (in.ConsumeBool()) AProperties(in, reply.mutable_aeproperties());
        if (in.ConsumeBool()) reply.set_errmsg(in.ConsumeRandomLengthString(300));
        reply.set_isinlineec(in.ConsumeBool());
      });
      Commands(in, location.volumename(), location.volumepath(), location.isinlineec(),
               location.aeproperties());
      ErrorText(in, location.errmsg());
      break;
    }
    case 1: {
      const auto account = AReply<S3AccountCreateInitResponse>(in, [&](auto& reply) {
        reply.set_accountid(ANumber(in));
        AProperties(in, reply.mutable_aeprops());
        if (in.ConsumeBool()) reply.set_errstring(in.ConsumeRandomLengthString(300));
      });
      Commands(in, AText(in), AText(in), in.ConsumeBool(), account.aeprops());
      ErrorText(in, account.errstring());
      break;
    }
    case 2: {
      const auto output = AReply<clustermetrics::ExecuteCommandResponse>(in, [&](auto& reply) {
        static constexpr const char* kLines[] = {R"("status":"OK",)",
                                                 R"( "status":"PARTIAL","x")",
                                                 "\t\"status\":\"ERROR\",\n",
                                                 R"("status":"OK")",
                                                 "",
                                                 " \"status\":\"ok\",",
                                                 "{"};
        for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
          reply.add_stdoutlines(in.ConsumeBool() ? in.PickValueInArray(kLines)
                                                 : in.ConsumeRandomLengthString(40));
        }
      });
      FUZZ_CHECK(getExecCmdStatus(output) == Verdict(output));
      break;
    }
    default: {
      const std::string name = in.ConsumeRandomLengthString(64);
      char err[kObjectStoreErrorLen];
      std::memset(err, '\x55', sizeof(err));
      if (!isBucketNameValid(name.c_str(), err, sizeof(err))) {
        FUZZ_CHECK(std::memchr(err, '\0', sizeof(err)) != nullptr);
      } else {
        const std::string_view accepted(name.c_str());
        FUZZ_CHECK(!accepted.empty() && accepted != "." && accepted != "..");
        FUZZ_CHECK(accepted.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") ==
                   std::string_view::npos);
      }
      break;
    }
  }
  return 0;
}
