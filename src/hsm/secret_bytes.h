#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vekt::fs {

// Bytes that are wiped when they are replaced or dropped: PINs, keys, sealed values and their
// working copies. Not thread-safe.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) Assign(other.span());
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    Wipe();
    bytes_ = std::move(other.bytes_);
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  void Assign(std::span<const uint8_t> bytes) {
    Wipe();
    bytes_.assign(bytes.begin(), bytes.end());
  }
  void Clear() {
    Wipe();
    bytes_.clear();
  }
  void Resize(size_t size) {
    if (size < bytes_.size()) explicit_bzero(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
  }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  // Up to the first zero byte, as a C text would end.
  std::string_view Text() const {
    const std::string_view all = view();
    return all.substr(0, all.find('\0'));
  }

 private:
  void Wipe() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  }

  std::vector<uint8_t> bytes_;
};

inline void WipeString(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace vekt::fs
