// The model of change records in Python (record_model.py), which reads a record's text with a
// strict JSON parser and compares it with what the row's description should give.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {

inline std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char byte : bytes) {
    out += kDigits[static_cast<uint8_t>(byte) >> 4];
    out += kDigits[static_cast<uint8_t>(byte) & 15];
  }
  return out;
}

// Whether jq reads `records`, one a line, as exactly `count` JSON objects.
inline bool JqReadsObjects(const std::string& records, int count) {
  char path[] = "/tmp/cdc-records-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  const bool written =
      write(fd, records.data(), records.size()) == static_cast<ssize_t>(records.size());
  close(fd);
  const test::ProgramResult jq = test::RunProgram({"jq", "-c", "type", path});
  unlink(path);
  std::string objects;
  for (int i = 0; i < count; ++i) objects += "\"object\"\n";
  return written && jq.status == 0 && jq.output == objects;
}

class RecordModel {
 public:
  // "ok", or what differs. `kind` is "json" or "binary".
  std::string Check(const char* kind, std::string_view record, std::string_view description) {
    model_.Write(std::string(kind) + " " + HexOf(record) + " " + HexOf(description) + "\n");
    return model_.ReadLine();
  }

 private:
  test::Subprocess model_{
      {"/usr/bin/python3", test::SourceDir() + "/tests/stream/cdc/record_model.py"}};
};

}  // namespace vekt::fs
