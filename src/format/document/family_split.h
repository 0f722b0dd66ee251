// The split of a document into column families. Each family owns the subtree at its field path; the
// default family, whose path is empty, owns the rest.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "compress/compression_type.h"
#include "format/document/document.h"

namespace vekt::fs {

// The document of any other family is a map whose one member, of this name, holds the subtree.
inline constexpr const char* kdummyKeyName = "v";
inline constexpr uint32_t kdummyKeyLen = 1;

enum class SerAction : uint32_t {
  Unknown = 0,
  NoAction = 1,   // The document has nothing at the family's path.
  SetBuffer = 2,  // The buffer holds the family's content; an empty default family has none.
  DeleteCF = 3,   // The path runs through a scalar. The buffer deletes the family.
};

struct SerFamInfo {
  uint32_t famId = 0;
  const char* jsonPath = nullptr;
  uint32_t jsonPathSz = 0;
  uint32_t clientCompressionType = CompressionType::OFF;  // For the caller to apply.
  char* serBuf = nullptr;
  uint32_t serBufSize = 0;
  SerAction action = SerAction::Unknown;
  DocKeyValue* cfRootKeyValue = nullptr;
};

using IdToJsonPath = std::unordered_map<int, std::string>;

inline bool isDefaultPath(const char* /*path*/, uint32_t len) { return len == 0; }

// Whether `node` is the root of a family. The search begins at `hint`, the last hit.
inline bool isFamilyRoot(std::span<SerFamInfo* const> families, const DocKeyValue* node,
                         uint32_t& hint) {
  for (size_t k = 0; k < families.size(); ++k) {
    const size_t i = (hint + k) % families.size();
    if (families[i]->cfRootKeyValue != node) continue;
    hint = i;
    return true;
  }
  return false;
}

// Decides what `family` gets, and detaches its subtree from `doc`.
[[nodiscard]] VEKT_EXPORT int setUpFamilyInfo(SerFamInfo* family, StringRef path, Document* doc);

// Serialises `doc` into one buffer for each of `ids`, in that order and in `arena`; null on
// failure. The subtrees stay detached from `doc`. `compressionTypes` is parallel to `ids`, or null.
VEKT_EXPORT SerFamInfo** getPerFamilySerBuffers(Arena* arena, Document* doc,
                                                const IdToJsonPath& paths,
                                                const std::vector<uint32_t>& ids,
                                                const std::vector<uint32_t>* compressionTypes);

}  // namespace vekt::fs
