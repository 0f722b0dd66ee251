// The object behind a replication descriptor: what a program says of one replica of a table, its
// options and the columns replicated. Made and changed on the caller's thread; an operation lent
// the descriptor reads it on a worker thread.
//
// Not thread-safe: one thread at a time, the caller's or, while it is lent, the worker's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "api/table/runtime/handle.h"
#include "vekt/table_replication.h"

namespace vekt::db {

// The settings of a descriptor. Each option's flag says the caller set it, so that an operation
// sends it only then; no flag is ever cleared. The paths are the caller's, never copied.
struct VektDBReplParam {
  const char* table = nullptr;
  bool is_table_set = false;
  const char* replica = nullptr;
  bool is_replica_set = false;
  bool pause = false;
  bool is_pause_set = false;
  bool sync = false;
  bool is_sync_set = false;
  bool throttle = false;
  bool is_throttle_set = false;
  bool multimaster = false;
  bool is_multimaster_set = false;
  bool encrpt = false;
  bool is_encrpt_set = false;
  hb_compression_type_t compress = off;
  bool is_compress_set = false;
  const char* newreplica = nullptr;
  bool is_newreplica_set = false;
  // Every family is replicated: the requests carry no column list.
  bool allowAllCf = false;
  bool refreshnow = false;
  bool is_refreshnow_set = false;
  bool ereplica = false;
  bool is_ereplica_set = false;
  // Family to its qualifiers, in byte order; no qualifiers stands for the whole family.
  std::map<std::string, std::set<std::string>> cfmap;

  // What a column text may hold at most.
  static constexpr size_t kMaxColumnText = 4095;

  // The column text "family[:qualifier]", already cut to its length. Adding never fails.
  void AddColumn(std::string_view text);
  // 0, or VDB_REPL_NO_COLUMN with the map unchanged.
  int32_t RemoveColumn(std::string_view text);
};

enum VDB_REPL_OP_TYPE : uint32_t {
  REPLICA_ADD = 0,
  UPSTREAM_ADD = 1,
  REPLICA_REMOVE = 2,
  UPSTREAM_REMOVE = 3,
  REPLICA_PAUSE = 4,
  REPLICA_RESUME = 5,
  REPLICA_EDIT = 6,
  REPLICA_LIST = 7,
  UPSTREAM_LIST = 8,
  SETUP_AUTO = 9,
};

// The callback of an operation on a source and a replica named by path.
using VdbReplPairCb = void (*)(int32_t err, hb_admin_t admin, const char* src, const char* dst,
                               void* extra);

struct TableListResponse;
struct TableDesc;

// The callbacks of the two listings: the iterator is null after an early failure.
using VdbReplListReplicaCb = void (*)(int32_t err, hb_admin_t admin, const char* src,
                                      hb_repl_desc_iter_t iter, bool refresh, void* extra);
using VdbReplListUpstreamCb = void (*)(int32_t err, hb_admin_t admin, const char* replica,
                                       hb_repl_desc_iter_t iter, void* extra);

// The callback of an operation on a descriptor, which it gets back.
using VdbReplDescCb = void (*)(int32_t err, hb_admin_t admin, hb_repl_desc_t rp, void* extra);

// The wire compression of `compress`, or -1 for a value that sends none.
int WireCompression(hb_compression_type_t compress);
// The descriptor's compression for a wire one; false, `out` untouched, for one it has no name for.
bool ApiCompression(int wire, hb_compression_type_t* out);

// Both a descriptor and, once queued through an admin, one replication operation, which a
// worker thread runs and reports through the callback once. An operation on a table pair owns
// its handle, and frees it after the callback; one on a descriptor leaves it to its caller.
class VektDBReplHandle final : public VektDBHandle {
 public:
  VektDBReplHandle();
  ~VektDBReplHandle() override;

  // Runs the operation on a worker thread, calls back and, as its last act, tells the admin it
  // is done; the handle may be gone before that.
  void doWork() override;

  VektDBReplParam param;
  VDB_REPL_OP_TYPE replType = REPLICA_ADD;
  VdbReplPairCb pairCb = nullptr;
  VdbReplDescCb descCb = nullptr;
  VdbReplListReplicaCb listReplicaCb = nullptr;
  VdbReplListUpstreamCb listUpstreamCb = nullptr;
  void* userContext = nullptr;
  // An operation on the descriptor is queued or running; the caller's thread reads it while a
  // worker clears it.
  std::atomic<bool> isInq{false};

  // An entry of a listing, with `tdc` its record.
  bool gFlag = false;
  // A listing's reply, for its callback; made by the listing.
  std::unique_ptr<TableListResponse> stat;
  // A listing entry's record and the texts handed out; made with the entry.
  std::unique_ptr<TableDesc> tdc;

  // Whether the operation is on the caller's descriptor, which outlives it.
  bool onDescriptor() const {
    return replType == REPLICA_ADD || replType == REPLICA_EDIT || replType == SETUP_AUTO;
  }
};

}  // namespace vekt::db
