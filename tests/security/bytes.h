/*
 * Converts test data between hex text, strings and byte sequences.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"

namespace vekt::fs {

using Bytes = std::vector<uint8_t>;

// Expects an even number of digits. stoi throws where a pair does not start with a number.
inline Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

inline std::string ToHex(std::span<const uint8_t> bytes) {
  std::string hex;
  for (uint8_t byte : bytes) hex += StringPrintf("%02x", byte);
  return hex;
}

// 0, 1, 2 and so on.
inline Bytes Counting(size_t size) {
  Bytes bytes(size);
  // Wraps to 0 after 255.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// Only a view: `text` must outlive it and stay unchanged.
inline std::span<const uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace vekt::fs
