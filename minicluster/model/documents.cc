#include "minicluster/model/documents.h"

#include <algorithm>
#include <cstring>

namespace vekt::fs::minicluster {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool Byte(uint8_t* out) {
    if (rest_.empty()) return false;
    *out = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return true;
  }
  // `n` bytes, little-endian.
  bool Number(size_t n, uint64_t* out) {
    if (n > 8 || rest_.size() < n) return false;
    *out = 0;
    for (size_t i = 0; i < n; ++i) *out |= uint64_t{static_cast<uint8_t>(rest_[i])} << (8 * i);
    rest_.remove_prefix(n);
    return true;
  }
  bool Bytes(size_t n, std::string_view* out) {
    if (rest_.size() < n) return false;
    *out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool Skip(size_t n) {
    std::string_view ignored;
    return Bytes(n, &ignored);
  }

 private:
  std::string_view rest_;
};

// A length field of `width` bits: inline up to 2^width - 5, else the count of bytes that follow.
bool Length(Reader& in, uint32_t field, int width, uint64_t* out) {
  if (width <= 1) {
    *out = field;
    return true;
  }
  const uint32_t inline_most = (1u << width) - 5;
  if (field <= inline_most) {
    *out = field;
    return true;
  }
  return in.Number(field - inline_most, out);
}

// The bits of a record's length byte that carry the value length.
int ValueBits(uint8_t type) {
  if (type == DocumentValue::kNull) return 0;
  if (type == DocumentValue::kBool) return 1;
  if (type >= DocumentValue::kInt8 && type <= DocumentValue::kDouble) return 0;
  return 4;
}

// Bytes of a time stored against a base, by its 3-bit code; of a uniquifier, by its 2-bit code.
constexpr size_t kTimeBytes[8] = {0, 1, 2, 4, 6, 4, 2, 1};
constexpr size_t kUniqBytes[4] = {0, 1, 2, 4};

bool SkipNodeTimes(Reader& in) {
  uint8_t flags = 0;
  if (!in.Byte(&flags)) return false;
  bool external = false;
  for (int i = 0; i < 3; ++i) external = external || ((flags >> (2 * i)) & 3) == 2;
  if (!external) return true;
  uint64_t codes = 0;
  if (!in.Number(2, &codes)) return false;
  for (int i = 0; i < 3; ++i) {
    if (((flags >> (2 * i)) & 3) != 2) continue;
    const uint64_t time = (codes >> (5 * i)) & 7;
    const uint64_t uniq = (codes >> (5 * i + 3)) & 3;
    if (!in.Skip(kTimeBytes[time] + kUniqBytes[uniq])) return false;
  }
  return true;
}

bool SkipArrayIndex(Reader& in) {
  uint8_t index = 0;
  if (!in.Byte(&index)) return false;
  if ((index & 1) == 0) return in.Skip(4);
  if (!in.Skip(kTimeBytes[(index >> 1) & 7] + kUniqBytes[(index >> 4) & 3])) return false;
  const int width = index >> 6;
  if (width == 3) return in.Skip(2 + 4);
  return in.Skip(width + 1);
}

bool ReadBody(Reader& in, DocumentValue* container, int depth);

bool ReadNode(Reader& in, uint8_t typeByte, bool element, DocumentValue* container, int depth) {
  const uint8_t type = typeByte & 0x1F;
  if (type == 0 || type > DocumentValue::kArray) return false;
  uint8_t lengths = 0;
  if (!in.Byte(&lengths)) return false;
  const int valueBits = element ? 8 : ValueBits(type);
  const int keyBits = 8 - valueBits;
  uint64_t keyLength = 0;
  uint64_t valueLength = 0;
  const uint32_t keyField = keyBits == 0 ? 0 : lengths & ((1u << keyBits) - 1);
  const uint32_t valueField = valueBits == 0 ? 0 : lengths >> keyBits;
  if (!Length(in, keyField, keyBits, &keyLength) ||
      !Length(in, valueField, valueBits, &valueLength))
    return false;
  if (!SkipNodeTimes(in)) return false;

  std::string_view key;
  if (element) {
    if (!SkipArrayIndex(in)) return false;
  } else {
    uint8_t order = 0;
    uint64_t ignored = 0;
    if (!in.Byte(&order) || !Length(in, order, 8, &ignored)) return false;
    if (!in.Bytes(keyLength, &key)) return false;
  }

  DocumentValue value;
  value.type = type;
  std::string_view payload;
  switch (type) {
    case DocumentValue::kNull:
      break;
    case DocumentValue::kBool:
      value.flag = valueLength != 0;
      break;
    case DocumentValue::kInt8:
    case DocumentValue::kInt16:
    case DocumentValue::kInt32:
    case DocumentValue::kInt64: {
      const size_t width = size_t{1} << (type - DocumentValue::kInt8);
      uint64_t raw = 0;
      if (!in.Number(width, &raw)) return false;
      // Sign-extended from its width.
      const int shift = static_cast<int>(64 - 8 * width);
      value.number = static_cast<int64_t>(raw << shift) >> shift;
      break;
    }
    case DocumentValue::kFloat:
    case DocumentValue::kDouble:
      if (!in.Bytes(type == DocumentValue::kFloat ? 4 : 8, &payload)) return false;
      value.bytes = payload;
      break;
    case DocumentValue::kMap:
    case DocumentValue::kArray: {
      if (!in.Bytes(valueLength, &payload) || depth > 100) return false;
      Reader nested(payload);
      if (!ReadBody(nested, &value, depth + 1)) return false;
      break;
    }
    default:  // Strings, bytes, decimals, dates and times: their length given.
      if (!in.Bytes(valueLength, &payload)) return false;
      value.bytes = payload;
  }
  container->keys.emplace_back(key);
  container->members.push_back(std::move(value));
  return true;
}

// Records up to the end byte; nothing may follow it.
bool ReadBody(Reader& in, DocumentValue* container, int depth) {
  const bool elements = container->type == DocumentValue::kArray;
  for (uint8_t type = 0; in.Byte(&type);) {
    if (type == 0) {
      uint8_t extra = 0;
      return !in.Byte(&extra);
    }
    if (!ReadNode(in, type, elements, container, depth)) return false;
  }
  return false;
}

}  // namespace

std::string DocumentValue::Text() const {
  switch (type) {
    case kString:
    case kBinary:
      return bytes;
    case kBool:
      return flag ? "true" : "false";
    case kInt8:
    case kInt16:
    case kInt32:
    case kInt64:
      return std::to_string(number);
    default:
      return "";
  }
}

std::optional<DocumentValue> ReadDocument(std::string_view bytes) {
  Reader in(bytes);
  uint8_t flags = 0;
  if (!in.Byte(&flags) || (flags & 0x10) != 0) return std::nullopt;
  if ((flags & 1) != 0 && !in.Skip(6)) return std::nullopt;
  if (!in.Skip(kUniqBytes[(flags >> 1) & 3]) || !SkipNodeTimes(in)) return std::nullopt;
  DocumentValue root;
  root.type = DocumentValue::kMap;
  if (!ReadBody(in, &root, 0)) return std::nullopt;
  return root;
}

const DocumentValue* ValueAt(const DocumentValue& root, std::string_view path) {
  const DocumentValue* at = &root;
  while (!path.empty()) {
    if (path.front() == '[') {
      const size_t close = path.find(']');
      if (close == std::string_view::npos || at->type != DocumentValue::kArray) return nullptr;
      size_t index = 0;
      for (const char digit : path.substr(1, close - 1)) {
        if (digit < '0' || digit > '9') return nullptr;
        index = index * 10 + static_cast<size_t>(digit - '0');
      }
      if (index >= at->members.size()) return nullptr;
      at = &at->members[index];
      path.remove_prefix(close + 1);
    } else {
      if (path.front() == '.') path.remove_prefix(1);
      const size_t end = std::min(path.find('.'), path.find('['));
      const std::string_view name = path.substr(0, end);
      path.remove_prefix(name.size());
      if (at->type != DocumentValue::kMap) return nullptr;
      const DocumentValue* found = nullptr;
      for (size_t i = 0; i < at->keys.size(); ++i) {
        if (at->keys[i] == name) found = &at->members[i];
      }
      if (found == nullptr) return nullptr;
      at = found;
    }
  }
  return at;
}

}  // namespace vekt::fs::minicluster
