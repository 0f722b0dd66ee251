// Messages that the natives hand Java, read by an outside reader: protoc renders their bytes as
// text from the project's definitions alone, sharing nothing with the generated classes that the
// natives and the stand-in both use.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {

// `bytes` decoded as `type` (with its package) of `protoFile` (relative to the source tree), in
// protoc's text format; empty, with a failure recorded, when protoc refuses them.
inline std::string ProtocText(std::string_view type, std::string_view protoFile,
                              const std::string& bytes) {
  test::Subprocess protoc({PROTOC_PROGRAM, "--decode=" + std::string(type),
                           "--proto_path=" PROTO_ROOT, PROTO_ROOT "/" + std::string(protoFile)});
  protoc.Write(bytes);
  protoc.CloseInput();
  std::string text = protoc.ReadAll();
  const int status = protoc.Wait();
  EXPECT_EQ(status, 0) << type << " does not decode";
  return status == 0 ? text : std::string();
}

// How many times `part` occurs in `text`.
inline size_t Occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace vekt::fs
