// Replication descriptors: made, configured and destroyed on the caller's thread. The setters only
// record; the operations find out whether what was recorded makes sense.
#include <cstring>
#include <memory>
#include <string_view>

#include "api/table/entry.h"
#include "api/table/runtime/repl_handle.h"
#include "vekt/table_replication.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)

namespace {

// Runs `set` on the descriptor's settings, once the descriptor is known to be there.
template <typename Set>
int32_t OnParam(vdb_repl_desc_t rp, Set set) {
  return kTableApi.Run([&]() -> int32_t {
    if (rp == nullptr) return VDB_REFUSE("hb_repl_t pointer is NULL");
    VektDBReplHandle* const handle = Live<VektDBReplHandle>(rp, CKind::kReplDesc);
    if (handle == nullptr) return VDB_REFUSE("repl handle is invalid");
    return set(handle->param);
  });
}

// A setter of one option and its flag.
template <typename T>
int32_t SetOption(vdb_repl_desc_t rp, T VektDBReplParam::*value, bool VektDBReplParam::*isSet,
                  T given) {
  // The flag records that the caller chose a value, which the value alone cannot show:
  // vdb_repl_set_pause(rp, false) leaves pause false and is_pause_set true. A later call
  // overwrites the value and the flag stays set.
  return OnParam(rp, [&](VektDBReplParam& param) {
    param.*value = given;
    param.*isSet = true;
    return 0;
  });
}

// A setter of one of the borrowed paths, which must be given.
int32_t SetPath(vdb_repl_desc_t rp, const char* VektDBReplParam::*value,
                bool VektDBReplParam::*isSet, const char* given, const char* missing) {
  return OnParam(rp, [&](VektDBReplParam& param) -> int32_t {
    // Tested only once the descriptor is known to be live; a refused null leaves the path and flag
    // of an earlier call as they were.
    if (given == nullptr) return VDB_REFUSE("%s", missing);
    // Just the pointer is stored, so the caller's text must stay in place and unchanged while the
    // descriptor can still be read, by an operation or by vdb_repl_get_table.
    param.*value = given;
    param.*isSet = true;
    return 0;
  });
}

// The column text: at most `size` bytes, fewer when it ends sooner.
template <typename Change>
int32_t OnColumn(vdb_repl_desc_t rp, const char* col, size_t size, Change change) {
  return OnParam(rp, [&](VektDBReplParam& param) -> int32_t {
    if (col == nullptr) return VDB_REFUSE("column pointer is NULL");
    // strnlen stops at the first zero byte and reads no further than `size`, so the text needs no
    // terminator: cf:q with size 4 gives 4 bytes, and so does the same text with a terminator and
    // size 9.
    const std::string_view text(col, strnlen(col, size));
    // The limit applies to the text after the cut, not to `size`, and a text of exactly
    // kMaxColumnText bytes passes.
    if (text.size() > VektDBReplParam::kMaxColumnText) {
      return VDB_REFUSE("column text is longer than %zu bytes", VektDBReplParam::kMaxColumnText);
    }
    return change(param, text);
  });
}

}  // namespace

int32_t vdb_create_repl(vdb_repl_desc_t* rp) {
  return kTableApi.Run([&]() -> int32_t {
    if (rp == nullptr) return VDB_REFUSE("hb_repl_t pointer is NULL");
    auto made = std::make_unique<VektDBReplHandle>();
    // Until release() the unique_ptr owns the handle, so a failed Publish frees it here; *rp is
    // written only on success. The caller then owns the descriptor and ends it with
    // vdb_repl_destory_config.
    if (!made->Publish(CKind::kReplDesc)) return ENOMEM;
    *rp = made.release()->cHandle();
    return 0;
  });
}

int32_t vdb_repl_destory_config(vdb_repl_desc_t repl) {
  return kTableApi.Run([&]() -> int32_t {
    if (repl == nullptr) return VDB_REFUSE("repl handle is NULL");
    // Of destroys that race, one ends the handle and is given the descriptor.
    VektDBReplHandle* const handle = TakeLive<VektDBReplHandle>(repl, CKind::kReplDesc);
    if (handle == nullptr) return VDB_REFUSE("repl handle is invalid");
    delete handle;
    return 0;
  });
}

int32_t vdb_repl_set_src(vdb_repl_desc_t rp, const char* src) {
  return SetPath(rp, &VektDBReplParam::table, &VektDBReplParam::is_table_set, src,
                 "src pointer is NULL");
}

int32_t vdb_repl_set_dst(vdb_repl_desc_t rp, const char* dst) {
  return SetPath(rp, &VektDBReplParam::replica, &VektDBReplParam::is_replica_set, dst,
                 "replica pointer is NULL");
}

// Kept beside the path of vdb_repl_set_dst, not over it, so one descriptor can carry both.
int32_t vdb_repl_set_new_replica(vdb_repl_desc_t rp, const char* replica) {
  return SetPath(rp, &VektDBReplParam::newreplica, &VektDBReplParam::is_newreplica_set, replica,
                 "new replica pointer is NULL");
}

int32_t vdb_repl_set_sync(vdb_repl_desc_t rp, bool sync) {
  return SetOption(rp, &VektDBReplParam::sync, &VektDBReplParam::is_sync_set, sync);
}

int32_t vdb_repl_set_pause(vdb_repl_desc_t rp, bool ps) {
  return SetOption(rp, &VektDBReplParam::pause, &VektDBReplParam::is_pause_set, ps);
}

int32_t vdb_repl_set_throttle(vdb_repl_desc_t rp, bool thro) {
  return SetOption(rp, &VektDBReplParam::throttle, &VektDBReplParam::is_throttle_set, thro);
}

int32_t vdb_repl_set_encrypt(vdb_repl_desc_t rp, bool ecrpt) {
  return SetOption(rp, &VektDBReplParam::encrpt, &VektDBReplParam::is_encrpt_set, ecrpt);
}

int32_t vdb_repl_set_cmprs(vdb_repl_desc_t rp, hb_compression_type_t cmprs) {
  return SetOption(rp, &VektDBReplParam::compress, &VektDBReplParam::is_compress_set, cmprs);
}

int32_t vdb_repl_set_mmaster(vdb_repl_desc_t rp, bool mm) {
  return SetOption(rp, &VektDBReplParam::multimaster, &VektDBReplParam::is_multimaster_set, mm);
}

// Recorded without a look at multimaster: vdb_admin_repl_auto_setup is what refuses the two
// together.
int32_t vdb_repl_desc_set_use_existing_replica(vdb_repl_desc_t rp, bool exist_replica) {
  return SetOption(rp, &VektDBReplParam::ereplica, &VektDBReplParam::is_ereplica_set,
                   exist_replica);
}

// The qualified name defines a function that must already be declared inside vekt::db; the
// using-directive does not place an unqualified definition in that namespace.
int32_t vekt::db::vdb_repl_set_refreshnow(vdb_repl_desc_t rp, bool refresh) {
  return SetOption(rp, &VektDBReplParam::refreshnow, &VektDBReplParam::is_refreshnow_set, refresh);
}

int32_t vdb_repl_add_col(vdb_repl_desc_t rp, const char* col, size_t col_size) {
  return OnColumn(rp, col, col_size, [](VektDBReplParam& param, std::string_view text) {
    param.AddColumn(text);
    return 0;
  });
}

// RemoveColumn's own result goes back to the caller, whereas vdb_repl_add_col is 0 once the text
// has passed the checks.
int32_t vdb_repl_remove_col(vdb_repl_desc_t rp, const char* col, size_t col_size) {
  return OnColumn(rp, col, col_size, [](VektDBReplParam& param, std::string_view text) {
    return param.RemoveColumn(text);
  });
}

// Afterwards vdb_repl_get_columns hands out a list of length 0 for a descriptor the caller made.
int32_t vdb_repl_clear_col(vdb_repl_desc_t rp) {
  return OnParam(rp, [](VektDBReplParam& param) {
    param.cfmap.clear();
    return 0;
  });
}
