#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/dbfilters.pb.h"
#include "table/filter/filter_serializer.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/trace_capture.h"
#include "trace/gtrace.h"

namespace vekt::fs {

// The envelope that `text` compiles to, serialized, or nothing.
inline std::optional<std::string> Compile(std::string_view text) {
  FilterSerializer serializer(text.data(), static_cast<uint32_t>(text.size()));
  const FilterMsg* message = serializer.parseFilter();
  if (message == nullptr) return std::nullopt;
  return message->SerializeAsString();
}

// The tree of an envelope, read back: ALL[..], ONE[..], SKIP(..), WHILE(..) over leaves shown by
// the last eight digits of their id, or for a PageFilter by P and its page size.
inline std::string Shape(const FilterMsg& message) {
  const std::string& state = message.serializedstate();
  const auto inner = [](const auto& wrapper) { return Shape(wrapper.filter()); };
  if (message.id() == "a42ebf64") {
    FilterListProto list;
    if (!list.ParseFromString(state)) return "?";
    std::string shape = list.operator_() == FilterListProto::MUST_PASS_ALL ? "ALL[" : "ONE[";
    for (int i = 0; i < list.filters_size(); ++i) {
      shape += (i > 0 ? "," : "") + Shape(list.filters(i));
    }
    return shape + "]";
  }
  if (message.id() == "f3df8d05") {
    SkipFilterProto skip;
    return skip.ParseFromString(state) ? "SKIP(" + inner(skip) + ")" : "?";
  }
  if (message.id() == "a96ebe5a") {
    WhileMatchFilterProto loop;
    return loop.ParseFromString(state) ? "WHILE(" + inner(loop) + ")" : "?";
  }
  if (message.id() == "36affe15") {
    PageFilterProto page;
    return page.ParseFromString(state) ? "P" + std::to_string(page.pagesize()) : "?";
  }
  return message.id();
}

inline std::optional<std::string> CompiledShape(std::string_view text) {
  const std::optional<std::string> bytes = Compile(text);
  if (!bytes) return std::nullopt;
  FilterMsg message;
  EXPECT_TRUE(message.ParseFromString(*bytes));
  return Shape(message);
}

// What protoc, which shares no code with us, reads in `bytes` as a message of `type` of the
// table service's filters; "--decode_raw" for no type.
inline std::string ProtocDecode(const std::string& type, const std::string& bytes) {
  std::vector<std::string> argv = {"protoc"};
  if (type.empty()) {
    argv.push_back("--decode_raw");
  } else {
    argv.insert(argv.end(), {"-I", test::SourceDir() + "/proto", "--decode=vekt.fs." + type,
                             "dbfilters.proto"});
  }
  const test::ProgramResult result = test::RunProgram(argv, bytes);
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

// The class message inside the envelope of `expression`, after protoc has read the envelope's id.
inline std::string ClassMessage(const std::string& expression, const std::string& id) {
  const std::optional<std::string> bytes = Compile(expression);
  if (!bytes) return "(refused)";
  EXPECT_EQ(ProtocDecode("FilterMsg", *bytes).substr(0, 15), "id: \"" + id + "\"\n");
  FilterMsg envelope;
  EXPECT_TRUE(envelope.ParseFromString(*bytes));
  EXPECT_TRUE(envelope.has_serializedstate());
  return envelope.serializedstate();
}

// The messages of the error records traced while it lives, in order.
class TracedErrors {
 public:
  TracedErrors() { GT().SetLevel(Module::LibHbaseApi, TraceLevel::Err); }

  std::vector<std::string> Take() {
    std::vector<std::string> errors;
    const std::string text = capture_.Take();
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = std::min(text.find('\n', start), text.size());
      const std::string line = text.substr(start, end - start);
      const size_t thread = line.find(" Thread: ");
      if (line.find(" ERROR ") == std::string::npos || thread == std::string::npos) continue;
      errors.push_back(line.substr(line.find(' ', thread + 9) + 1));
    }
    return errors;
  }

 private:
  TraceCapture capture_;
};

}  // namespace vekt::fs
