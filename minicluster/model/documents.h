// The serialised documents that document tables keep, one per column family of a row, as the
// table service reads them to judge a condition and cuts them down to the fields that a read
// names. Written from the format's description alone, so
// that the server never shares a misreading with the client.
//
// A document is a header (a flag byte, then a 6-byte time if its bit 0 is set and a uniquifier of
// 1, 2 or 4 bytes if bits 1-2 say so; bit 4 marks a compressed body), the root's times, then node
// records up to a 0 byte. A record is a type byte (bits 0-4), a byte of key and value lengths with
// escapes, the node's times, then for a map member its field order and key, for an array element
// its index, and the value. Integers are little-endian. Times are skipped when reading: only values
// matter there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vekt::fs::minicluster {

struct DocumentValue {
  enum Type : uint8_t {
    kNull = 1,
    kBool = 2,
    kString = 3,
    kInt8 = 4,
    kInt16 = 5,
    kInt32 = 6,
    kInt64 = 7,
    kFloat = 8,
    kDouble = 9,
    kBinary = 15,
    kMap = 16,
    kArray = 17,
  };

  // The value as a condition compares it: strings and bytes as they are, integers in decimal,
  // booleans as true or false, anything else empty.
  std::string Text() const;

  uint8_t type = kNull;
  bool flag = false;
  int64_t number = 0;
  std::string bytes;  // Of a string or byte string, or the raw payload of any other scalar.
  // Of a map or an array, in order; the keys of an array's elements are empty.
  std::vector<std::string> keys;
  std::vector<DocumentValue> members;
};

// The root map of a stored document; nothing for bytes that do not read, or a compressed body.
std::optional<DocumentValue> ReadDocument(std::string_view bytes);

// The stored document `bytes` cut down to what lies on the field paths `paths`, as a read that
// names columns of a document family gets it: a member on a path is kept whole, with its times,
// and a map on the way keeps only the members on the paths; a path that steps into an array keeps
// the whole array, one that runs into a scalar nothing; an empty path keeps everything. An empty
// text when nothing is kept; nothing for bytes that do not read, or a compressed body.
std::optional<std::string> ProjectDocument(std::string_view bytes,
                                           const std::vector<std::string_view>& paths);

// The value at a field path (a.b[2].c) of a map, or null.
const DocumentValue* ValueAt(const DocumentValue& root, std::string_view path);

}  // namespace vekt::fs::minicluster
