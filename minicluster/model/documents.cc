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
  std::string_view Rest() const { return rest_; }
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

// One node record as its bytes: the parts before and after its value's length, and the value.
struct Record {
  uint8_t type = 0;
  uint8_t keyField = 0;        // The key-length field of the size byte.
  std::string_view keyLength;  // The key length's own bytes, when it does not fit the field.
  std::string_view head;       // The times, then the field order and key, or the index.
  std::string_view key;        // Of a map member.
  uint64_t valueLength = 0;    // As the size byte gives it.
  std::string_view value;      // The payload: a scalar's bytes, or a nested body.
  std::string_view whole;
};

// Splits the record whose type byte has just been read off `in`.
bool SplitRecord(Reader& in, std::string_view from, uint8_t typeByte, bool element, Record* out) {
  const uint8_t type = typeByte & 0x1F;
  if (type == 0 || type > DocumentValue::kArray) return false;
  out->type = type;
  uint8_t lengths = 0;
  if (!in.Byte(&lengths)) return false;
  const int valueBits = element ? 8 : ValueBits(type);
  const int keyBits = 8 - valueBits;
  uint64_t keyLength = 0;
  out->keyField = static_cast<uint8_t>(keyBits == 0 ? 0 : lengths & ((1u << keyBits) - 1));
  const uint32_t valueField = valueBits == 0 ? 0 : lengths >> keyBits;
  const std::string_view beforeKeyLength = in.Rest();
  if (!Length(in, out->keyField, keyBits, &keyLength)) return false;
  out->keyLength = beforeKeyLength.substr(0, beforeKeyLength.size() - in.Rest().size());
  if (!Length(in, valueField, valueBits, &out->valueLength)) return false;
  const std::string_view head = in.Rest();
  if (!SkipNodeTimes(in)) return false;
  if (element) {
    if (!SkipArrayIndex(in)) return false;
  } else {
    uint8_t order = 0;
    uint64_t ignored = 0;
    if (!in.Byte(&order) || !Length(in, order, 8, &ignored)) return false;
    if (!in.Bytes(keyLength, &out->key)) return false;
  }
  out->head = head.substr(0, head.size() - in.Rest().size());

  size_t width = 0;
  switch (type) {
    case DocumentValue::kNull:
    case DocumentValue::kBool:
      break;
    case DocumentValue::kInt8:
    case DocumentValue::kInt16:
    case DocumentValue::kInt32:
    case DocumentValue::kInt64:
      width = size_t{1} << (type - DocumentValue::kInt8);
      break;
    case DocumentValue::kFloat:
      width = 4;
      break;
    case DocumentValue::kDouble:
      width = 8;
      break;
    default:  // Strings, bytes, decimals, dates, times, maps and arrays: their length given.
      width = out->valueLength;
  }
  if (!in.Bytes(width, &out->value)) return false;
  out->whole = from.substr(0, from.size() - in.Rest().size());
  return true;
}

// The record that starts at `from`, its type byte already read off `in`.
bool ReadNode(Reader& in, std::string_view from, uint8_t typeByte, bool element,
              DocumentValue* container, int depth) {
  Record record;
  if (!SplitRecord(in, from, typeByte, element, &record)) return false;
  DocumentValue value;
  value.type = record.type;
  switch (record.type) {
    case DocumentValue::kNull:
      break;
    case DocumentValue::kBool:
      value.flag = record.valueLength != 0;
      break;
    case DocumentValue::kInt8:
    case DocumentValue::kInt16:
    case DocumentValue::kInt32:
    case DocumentValue::kInt64: {
      uint64_t raw = 0;
      for (size_t i = 0; i < record.value.size(); ++i) {
        raw |= uint64_t{static_cast<uint8_t>(record.value[i])} << (8 * i);
      }
      // Sign-extended from its width.
      const int shift = static_cast<int>(64 - 8 * record.value.size());
      value.number = static_cast<int64_t>(raw << shift) >> shift;
      break;
    }
    case DocumentValue::kMap:
    case DocumentValue::kArray: {
      if (depth > 100) return false;
      Reader nested(record.value);
      if (!ReadBody(nested, &value, depth + 1)) return false;
      break;
    }
    default:
      value.bytes = record.value;
  }
  container->keys.emplace_back(record.key);
  container->members.push_back(std::move(value));
  return true;
}

// Records up to the end byte; nothing may follow it.
bool ReadBody(Reader& in, DocumentValue* container, int depth) {
  const bool elements = container->type == DocumentValue::kArray;
  while (true) {
    const std::string_view from = in.Rest();
    uint8_t type = 0;
    if (!in.Byte(&type)) return false;
    if (type == 0) {
      uint8_t extra = 0;
      return !in.Byte(&extra);
    }
    if (!ReadNode(in, from, type, elements, container, depth)) return false;
  }
}

// The first step of a path (a, of a.b or of a[1]) and what follows it.
std::pair<std::string_view, std::string_view> FirstStep(std::string_view path) {
  if (!path.empty() && path.front() == '.') path.remove_prefix(1);
  const std::string_view name = path.substr(0, std::min(path.find('.'), path.find('[')));
  return {name, path.substr(name.size())};
}

// The members of the map body `body` that lie on `paths` (each relative to it), then the end
// byte, onto `out`; `*kept` says whether any member stayed. False for bytes that do not read.
bool ProjectBody(std::string_view body, const std::vector<std::string_view>& paths, int depth,
                 std::string* out, bool* kept) {
  *kept = false;
  Reader in(body);
  while (true) {
    const std::string_view from = in.Rest();
    uint8_t typeByte = 0;
    if (!in.Byte(&typeByte)) return false;
    if (typeByte == 0) {
      *out += '\0';
      uint8_t extra = 0;
      return !in.Byte(&extra);
    }
    Record record;
    if (!SplitRecord(in, from, typeByte, false, &record)) return false;
    bool whole = false;
    std::vector<std::string_view> inner;
    for (const std::string_view path : paths) {
      const auto [name, rest] = FirstStep(path);
      if (name != record.key) continue;
      // A path that steps into an array keeps the whole array; one that runs into a scalar, or
      // steps into a map by index, keeps nothing of the member.
      if (rest.empty() || (rest.front() == '[' && record.type == DocumentValue::kArray)) {
        whole = true;
      } else if (rest.front() == '.' && record.type == DocumentValue::kMap) {
        inner.push_back(rest);
      }
    }
    if (whole) {
      *out += record.whole;
      *kept = true;
      continue;
    }
    if (inner.empty()) continue;
    std::string nested;
    bool any = false;
    if (depth > 100 || !ProjectBody(record.value, inner, depth + 1, &nested, &any)) return false;
    if (!any) continue;
    // The member again, the length of its value now that of the cut body: inline up to 11 in
    // the size byte's upper four bits, else the count of the bytes that follow the key's length.
    const uint64_t length = nested.size();
    const size_t bytes = length <= 11 ? 0 : length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : 4;
    *out += static_cast<char>(typeByte);
    *out += static_cast<char>(record.keyField | ((bytes == 0 ? length : 11 + bytes) << 4));
    *out += record.keyLength;
    for (size_t i = 0; i < bytes; ++i) *out += static_cast<char>(length >> (8 * i));
    *out += record.head;
    *out += nested;
    *kept = true;
  }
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

std::optional<std::string> ProjectDocument(std::string_view bytes,
                                           const std::vector<std::string_view>& paths) {
  Reader in(bytes);
  uint8_t flags = 0;
  if (!in.Byte(&flags) || (flags & 0x10) != 0) return std::nullopt;
  if ((flags & 1) != 0 && !in.Skip(6)) return std::nullopt;
  if (!in.Skip(kUniqBytes[(flags >> 1) & 3]) || !SkipNodeTimes(in)) return std::nullopt;
  if (std::ranges::any_of(paths, &std::string_view::empty)) {
    if (!ReadDocument(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  std::string out(bytes.substr(0, bytes.size() - in.Rest().size()));
  bool kept = false;
  if (!ProjectBody(in.Rest(), paths, 0, &out, &kept)) return std::nullopt;
  if (!kept) out.clear();
  return out;
}

}  // namespace vekt::fs::minicluster
