/*
 * Translates document field paths into column families and the qualifiers to read in them. A
 * single path goes to the family with the longest matching root, or else to the default family.
 * The list form resolves each path that way, adds the families rooted below it and sorts the
 * result, which the row constraint builder then groups by family. Some results point at the
 * caller's path bytes and others into the arena, so both must outlive them.
 */
#include "table/document/family_lookup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/string_ref.h"
#include "format/document/family_split.h"
#include "format/in_arena.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_schema.h"
#include "table/document/json_codec.h"
#include "table/ops/op_table.h"
#include "table/ops/table_admin_ops.h"

namespace vekt::fs {
namespace {

// An array rather than a pointer, so that sizeof minus 1 gives the name's length, 7.
constexpr char kJsonDefaultCF[] = "default";

// Whether the family rooted at `family` holds the field: the same path, or one under it. A
// family at a.b does not hold a.bc.
bool Holds(std::string_view field, std::string_view family) {
  if (!field.starts_with(family)) return false;
  // The size test comes first: on equal paths, the index behind it would lie past the field's end.
  // For family a.b, both a.b.c and a.b[0] pass.
  return field.size() == family.size() || field[family.size()] == '.' ||
         field[family.size()] == '[';
}

}  // namespace

int GetFamilyNameAndId(OpTable& table, Arena* arena, const char* inPath, uint32_t inPathSize,
                       const char** cfField, uint32_t* cfFieldSize, const char** cfName,
                       uint32_t* cfNameSz, uint32_t* cfId) {
  std::shared_ptr<const JsonFamilyMaps> maps;
  if (const int err = TakeJsonFamilyMaps(table.state, &maps)) {
    printf("ERROR: Failed to get path to CF id map, err %d\n", err);
    return err;
  }
  const std::string_view field(inPath, inPathSize);
  const std::string* chosen = nullptr;
  int32_t chosenId = 0;
  for (const auto& [path, id] : maps->pathToId) {
    if (path.empty() || !Holds(field, path)) continue;
    // The longest root wins, whatever the map's order: with families a and a.b, the field a.b.c
    // goes to a.b. The pointer stays valid because maps keeps the map alive.
    if (chosen == nullptr || path.size() > chosen->size()) {
      chosen = &path;
      chosenId = id;
    }
  }
  if (chosen != nullptr) {
    const size_t rest = field.size() - chosen->size();
    *cfId = static_cast<uint32_t>(chosenId);
    *cfName = static_cast<const char*>(
        memcpy(arena->Allocate(chosen->size() + 1), chosen->c_str(), chosen->size() + 1));
    *cfNameSz = static_cast<uint32_t>(chosen->size());
    // The family's root is replaced by the dummy key: a.b.c in family a.b leaves a rest of 2
    // bytes, so the qualifier is the dummy key followed by .c. It has no terminator, unlike the
    // name.
    char* qualifier = arena->Allocate(kdummyKeyLen + rest);
    std::copy_n(kdummyKeyName, kdummyKeyLen, qualifier);
    std::copy_n(inPath + chosen->size(), rest, qualifier + kdummyKeyLen);
    *cfField = qualifier;
    *cfFieldSize = static_cast<uint32_t>(kdummyKeyLen + rest);
    return 0;
  }

  *cfField = inPath;
  *cfFieldSize = inPathSize;
  int id = 0;
  if (const int err =
          apiCommonGetFamilyId(table, kJsonDefaultCF, sizeof(kJsonDefaultCF) - 1, &id)) {
    printf("ERROR: %d - cannot get default family id\n", err);
    return err;
  }
  *cfId = static_cast<uint32_t>(id);
  *cfName = kJsonDefaultCF;
  *cfNameSz = sizeof(kJsonDefaultCF) - 1;
  return 0;
}

// Replaces what out held. Entries do not keep the order of fields, and there may be more of them
// than numFields; without fields, out ends up empty.
int ResolveFields(OpTable& table, Arena* arena, const StringRef* fields, uint32_t numFields,
                  std::vector<ColFam>* out) {
  out->assign(numFields, ColFam());
  for (uint32_t i = 0; i < numFields; ++i) {
    ColFam& field = (*out)[i];
    if (const int err = GetFamilyNameAndId(
            table, arena, fields[i].data(), static_cast<uint32_t>(fields[i].size()), &field.cfField,
            &field.cfFieldSize, &field.famName, &field.famNameSz, &field.cfId)) {
      return err;
    }
  }
  // A field holds every family rooted below it: each is read whole, under its "v".
  std::shared_ptr<const JsonFamilyMaps> maps;
  for (uint32_t i = 0; i < numFields; ++i) {
    if (fields[i].empty()) continue;
    if (maps == nullptr && TakeJsonFamilyMaps(table.state, &maps) != 0) break;
    for (const auto& [path, id] : maps->pathToId) {
      const auto cfId = static_cast<uint32_t>(id);
      // The roles are swapped here: the family's path must lie strictly below the field, as equal
      // paths were resolved above. Field a takes in a.b, but not ab. A family already listed whole
      // is not added twice, while an entry for just a part of it does not count.
      if (path.size() <= fields[i].size() || !Holds(path, fields[i].view()) ||
          std::ranges::any_of(*out, [&](const ColFam& known) {
            return known.cfId == cfId && known.cfFieldSize == kdummyKeyLen &&
                   memcmp(known.cfField, kdummyKeyName, kdummyKeyLen) == 0;
          })) {
        continue;
      }
      // The name is copied because path belongs to maps, which may be released on return.
      out->push_back({.cfId = cfId,
                      .cfField = kdummyKeyName,
                      .cfFieldSize = kdummyKeyLen,
                      .famName = CopyBytesToArena(arena, path.c_str(), path.size() + 1),
                      .famNameSz = static_cast<uint32_t>(path.size())});
    }
  }
  std::sort(out->begin(), out->end());
  return 0;
}

int getJsonRowConstraint(OpTable& table, RowConstraint* rc, Arena* arena, const StringRef* fields,
                         uint32_t numFields) {
  std::vector<ColFam> colFamsForFields;
  if (const int err = ResolveFields(table, arena, fields, numFields, &colFamsForFields)) {
    return err;
  }
  rc->set_maxversions(1);
  Qualifier* current = nullptr;
  for (const ColFam& field : colFamsForFields) {
    // Sorted input keeps a family's fields together, so one entry per family is enough: ids 1, 1,
    // 3 give two entries, the first with two qualifiers.
    if (current == nullptr || current->family() != static_cast<int32_t>(field.cfId)) {
      current = rc->add_qualifiers();
      current->set_family(static_cast<int32_t>(field.cfId));
    }
    current->add_qualifiers(field.cfField != nullptr ? field.cfField : "", field.cfFieldSize);
  }
  return 0;
}

}  // namespace vekt::fs
