// Column descriptors: a family's name and the attributes that table creation and the family calls
// send for it.
#include "api/table/runtime/column_desc.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "api/table/entry.h"
#include "api/table/request_args.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

int32_t vdb_coldesc_create(const byte_t* family, const size_t family_len,
                           vdb_columndesc* col_desc) {
  return kTableApi.Run([&]() -> int32_t {
    if (family == nullptr) return VDB_REFUSE("family name is NULL");
    if (family_len == 0) return VDB_REFUSE("family name len is 0");
    if (HoldsNul(family, family_len)) return VDB_REFUSE("family name holds a NUL byte");
    if (col_desc == nullptr) return VDB_REFUSE("column descriptor handle pointer is NULL");
    auto made = std::make_unique<VektDBColDescHandle>(
        std::string_view(reinterpret_cast<const char*>(family), family_len));
    if (!made->Publish(CKind::kColDesc)) return ENOMEM;
    *col_desc = made.release()->cHandle();
    return 0;
  });
}

int32_t vdb_coldesc_destroy(vdb_columndesc c) {
  return kTableApi.Run([&]() -> int32_t {
    if (c == nullptr) return VDB_REFUSE("column descriptor handle is NULL");
    // Of destroys that race, one ends the handle and is given the descriptor.
    VektDBColDescHandle* const handle = TakeLive<VektDBColDescHandle>(c, CKind::kColDesc);
    if (handle == nullptr) return VDB_REFUSE("column descriptor handle is invalid");
    delete handle;
    return 0;
  });
}

namespace {

using vekt::fs::SchemaFamily;

// Each setter stores its argument, converted, in one field of the family schema, marking both
// present.
using Field = void (*)(SchemaFamily& family, int32_t value);
constexpr Field kMaxVersions = [](SchemaFamily& f, int32_t v) { f.set_maxversions(v); };
constexpr Field kMinVersions = [](SchemaFamily& f, int32_t v) { f.set_minversions(v); };
constexpr Field kTtl = [](SchemaFamily& f, int32_t v) { f.set_ttl(int64_t{v}); };
constexpr Field kInMemory = [](SchemaFamily& f, int32_t v) { f.set_inmemory(v != 0); };

int32_t Set(vdb_columndesc c, Field field, int32_t value) {
  return kTableApi.Run([&]() -> int32_t {
    if (c == nullptr) return VDB_REFUSE("column descriptor handle is NULL");
    VektDBColDescHandle* const handle = Live<VektDBColDescHandle>(c, CKind::kColDesc);
    if (handle == nullptr) return VDB_REFUSE("column descriptor handle is invalid");
    field(*handle->schFamily->mutable_schfamily(), value);
    return 0;
  });
}

}  // namespace

int32_t vdb_coldesc_set_maxversions(vdb_columndesc c, const int32_t max_versions) {
  return Set(c, kMaxVersions, max_versions);
}

int32_t vdb_coldesc_set_minversions(vdb_columndesc c, const int32_t min_versions) {
  return Set(c, kMinVersions, min_versions);
}

int32_t vdb_coldesc_set_ttl(vdb_columndesc c, const int32_t ttl) { return Set(c, kTtl, ttl); }

int32_t vdb_coldesc_set_inmemory(vdb_columndesc c, const int32_t in_memory) {
  return Set(c, kInMemory, in_memory);
}
