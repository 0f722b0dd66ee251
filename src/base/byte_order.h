/*
 * Loads and stores integers through a byte copy, which any alignment allows, and swaps the bytes
 * for big-endian data.
 */
#pragma once

#include <bit>
#include <concepts>
#include <cstring>

// Integers in wire formats and files, at any alignment: LoadBigEndian<uint16_t>(p).

namespace vekt::fs {

// The little-endian functions copy bytes unchanged and the big-endian ones always swap, which is
// right only on such a machine.
static_assert(std::endian::native == std::endian::little);

template <std::integral T>
constexpr T ByteSwap(T value) {
  if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(value));
  if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(value));
  if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(value));
  return value;
}

template <std::integral T>
T LoadLittleEndian(const void* from) {
  T value;
  memcpy(&value, from, sizeof(value));
  return value;
}

template <std::integral T>
T LoadBigEndian(const void* from) {
  // The bytes 01 02 load as 0x0201 and are swapped to 0x0102.
  return ByteSwap(LoadLittleEndian<T>(from));
}

template <std::integral T>
void StoreLittleEndian(void* to, T value) {
  memcpy(to, &value, sizeof(value));
}

template <std::integral T>
void StoreBigEndian(void* to, T value) {
  StoreLittleEndian(to, ByteSwap(value));
}

}  // namespace vekt::fs
