// The model of change records in Python (record_model.py), which reads a record's text with a
// strict JSON parser and compares it with what the row's description should give.
#pragma once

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
