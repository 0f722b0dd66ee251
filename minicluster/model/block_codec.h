// The forms of a block on the wire: its checksum and its compressed encodings.
//
// Written from the formats, with the libraries that define them, and not with the client's own
// helpers, so that a fault in those cannot hide behind the same fault here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "minicluster/model/inodes.h"

namespace vekt::fs::minicluster {

// The XOR of the little-endian 32-bit words of a message, of which `bytes` begin at `offset`.
uint32_t XorOfWords(std::string_view bytes, uint64_t offset = 0);

// Whether `compressed`, of `type`, expands to exactly `length` bytes at `out`.
[[nodiscard]] bool Inflate(FileCompressionType type, std::string_view compressed, char* out,
                           size_t length);

// `plain` compressed with `type`, or nothing where that does not make it shorter.
std::optional<std::string> Deflate(FileCompressionType type, std::string_view plain);

}  // namespace vekt::fs::minicluster
