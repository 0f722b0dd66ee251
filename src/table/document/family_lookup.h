// Which column family stores a field of a document, for projections: the family whose path is
// the longest that the field's path lies under (equal to it, or followed by "." or "["), else the
// default family. Within a non-default family the field is addressed as "v" and what follows the
// family's path, as the family's stored document holds it.
#pragma once

#include <cstdint>
#include <vector>

namespace vekt::fs {

class Arena;
class RowConstraint;
class StringRef;
struct OpTable;

// Resolves the field path (`inPath`, `inPathSize` bytes): `cfField` the qualifier inside the
// family's document, `cfName` the family's naming text (its path, or "default"), `cfId` its id.
// Outputs that are not the caller's own text or a constant live in `arena`. 0; ENOENT (or EINVAL)
// when the table's path map cannot be had; the default family's lookup error. Blocking: it may
// fetch the schema.
[[nodiscard]] int GetFamilyNameAndId(OpTable& table, Arena* arena, const char* inPath,
                                     uint32_t inPathSize, const char** cfField,
                                     uint32_t* cfFieldSize, const char** cfName, uint32_t* cfNameSz,
                                     uint32_t* cfId);

// One resolved field path.
struct ColFam {
  uint32_t cfId = 0;
  const char* cfField = nullptr;
  uint32_t cfFieldSize = 0;
  const char* famName = nullptr;
  uint32_t famNameSz = 0;

  bool operator<(const ColFam& other) const { return cfId < other.cfId; }
};

// Resolves each of `fields` (`numFields` of them) into `out`, sorted by family id. A field also
// holds the families rooted below it (a holds the family at a.b), which it reads whole: each
// comes once more, with the qualifier "v". The empty path stands for the default family alone.
// 0 or the first lookup's error.
[[nodiscard]] int ResolveFields(OpTable& table, Arena* arena, const StringRef* fields,
                                uint32_t numFields, std::vector<ColFam>* out);

// The row constraint that reads those fields: one version, and per family, in ascending id, a
// qualifier list of its fields' qualifiers (an empty field path gives an empty one). 0, or a
// lookup's error with `rc` untouched.
[[nodiscard]] int getJsonRowConstraint(OpTable& table, RowConstraint* rc, Arena* arena,
                                       const StringRef* fields, uint32_t numFields);

}  // namespace vekt::fs
