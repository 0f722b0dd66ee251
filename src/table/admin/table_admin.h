// The administration requests of tables: attributes, column families, creation, and the
// reshaping of tablets. Each is one request to the table service on the server of the table's
// (or tablet's, or parent directory's) container, run by the file client's call loop.
//
// Results: 0; a positive errno; a table service code (ErrorCode, above 1000) where an operation
// hands back extended errors and the caller gave an ExtendedError; or a negated container cache
// code when no server could be bound and nothing was sent.
//
// Thread-safe: every operation runs on its caller's thread and blocks it; any thread but an RPC or
// dispatch one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class CallLoop;
class ClientCore;
class ColumnFamilyAttr;
class ColumnFamilyScanResponse;
class ExtendedError;
class GetTableOpenAttrsResponse;
class GetTableSchemaResponse;
class S3BucketVnInfo;
class SetattrMsg;
class TableAces;
class TableReplAutoSetupInfo;
class TableReplicaDesc;
class TableAttr;
class TableUpstreamDesc;
class TableUpstreamListResponse;

// The text of a code that a refused request gave: the client's own for a policy tag that may not
// be set, the errno text otherwise.
VEKT_EXPORT const char* ExtendedErrorText(int code);

// What the table service answers when a table would have more column families, replicas,
// indexes or upstreams than it supports.
inline constexpr int kMaxTableChildren = 64;

class VEKT_EXPORT TableAdmin {
 public:
  // Brings the client's cached schema of a table up to date after one of its families changed.
  // Best effort: false when the table could not be held to refresh it, which is traced; what the
  // refresh itself finds is not looked at.
  using RefreshSchema = std::function<bool(const Fid& table)>;
  // Has every tablet of a table move to schema version `vn` after an upstream was added. Best
  // effort, like the other.
  using RefreshTablets = std::function<void(const Fid& table, uint64_t vn)>;

  explicit TableAdmin(ClientCore& core, RefreshSchema refresh = {},
                      RefreshTablets refreshTablets = {});

  // The basic attributes and statistics of an open table, into `reply`. Both wishes are sent.
  [[nodiscard]] int FetchOpenTableAttrs(const Fid& table, bool wantBasicAttrs, bool wantBasicStats,
                                        GetTableOpenAttrsResponse* reply);

  // The table's attributes into `reply`; with `wantLcFields` its replicas in place of its ACEs
  // and upstreams. On success the reply's `tablefid` is `table`.
  [[nodiscard]] int GetTableAttr(const Fid& table, bool wantUpstreams, bool wantLcFields,
                                 GetTableSchemaResponse* reply);

  // Changes the table's attributes and ACEs; `op` (a SecurityPolicyOperation, 0 to 3) says what
  // the policy tags in `attr` do. `*vn` receives the new attribute version. Null pointers but
  // `vn` are not sent. EOPNOTSUPP: the table's type can only be set when it is created.
  [[nodiscard]] int ModifyTableAttr(const Fid& table, const TableAttr* attr, const TableAces* aces,
                                    bool genUuid, int op, uint64_t* vn,
                                    const S3BucketVnInfo* verifyVnInfo, ExtendedError* eerror);

  // Column families. A create beyond the table's limit is EINVAL.
  [[nodiscard]] int CreateColumnFamily(const Fid& table, const char* cfname,
                                       const ColumnFamilyAttr& family, ExtendedError* eerror);
  [[nodiscard]] int ModifyColumnFamily(const Fid& table, const char* cfname,
                                       const ColumnFamilyAttr& family, int op,
                                       ExtendedError* eerror);
  [[nodiscard]] int DeleteColumnFamily(const Fid& table, const char* cfname);
  // Fills `reply`, also after a failure with what the last reply held. A reply that lists only
  // the older schema form gets an attribute record for each of its families.
  [[nodiscard]] int ListColumnFamily(const Fid& table, bool wantAces, bool wantBasicStats,
                                     ColumnFamilyScanResponse* reply);

  // Creates the table `name` in the directory `parent`, owned by `user` (null: the calling
  // thread's), and stores its fid in `*fid`. `auditValue` -1 leaves the audit flag unset, 1 sets
  // it, anything else clears it.
  [[nodiscard]] int CreateTableRPC(const char* name, const Fid& parent, const char* user, int mode,
                                   const TableAttr* attr, const TableAces* aces, Fid* fid,
                                   int auditValue, ExtendedError* eerror);

  // Creates a table whose key space starts divided at `splitKeys`, which must be ascending and not
  // empty: made without a name, its tablets made one by one, then linked into `parent`. The owner
  // is `user`; the requests go as the calling thread's user. Nothing is undone on failure; a taken
  // name is EEXIST from the last stage.
  [[nodiscard]] int CreatePreSplitTableRPC(const char* name, const Fid& parent, const char* user,
                                           int mode, const TableAttr* attr, const TableAces* aces,
                                           std::span<const std::string_view> splitKeys, Fid* fid,
                                           int auditValue);
  // The first two stages of that, for callers that do more before the table gets its name.
  // `tableName` is for traces only; `sattr` gives the table's owner and mode.
  [[nodiscard]] int CreatePreSplitOrphanTable(const char* tableName, const Fid& parent,
                                              const SetattrMsg& sattr, const TableAttr* attr,
                                              const TableAces* aces,
                                              std::span<const std::string_view> splitKeys, Fid* fid,
                                              int auditValue);
  [[nodiscard]] int DirConnectTable(const Fid& parent, const char* tableName, const Fid& table);

  // Replicas, secondary indexes and change logs. An add beyond the table's limit is EINVAL. The
  // three `*Info` outputs, each optional, receive what the server says of the new replica's
  // possibilities, "not supported" when it says nothing; `retVN` the table's schema version on
  // success. `desc` needs no source: it is this table.
  [[nodiscard]] int AddTableReplica(const Fid& table, const TableReplicaDesc& desc,
                                    const TableReplAutoSetupInfo* ainfo, uint64_t* retVN,
                                    int* dcinfo, int* cloginfo, int* siInfo);
  // `topicname` may be null; `cname` and `rpath` name the replica and must be given.
  [[nodiscard]] int EditTableReplica(const Fid& table, const char* cname, const char* rpath,
                                     const char* topicname, const TableReplicaDesc& desc,
                                     bool allowAllCfs, uint64_t* retVN);
  [[nodiscard]] int RemoveTableReplica(const Fid& table, const TableReplicaDesc& desc);

  // Upstreams: the tables whose changes flow into this one. An add beyond the table's limit is
  // EINVAL; one that succeeds stores the new schema version in `*retVN`, which must be given, and
  // has every tablet move to it. The listing fills `reply`, also after a failure.
  [[nodiscard]] int AddTableUpstream(const Fid& table, const TableUpstreamDesc& desc,
                                     uint64_t* retVN);
  [[nodiscard]] int RemoveTableUpstream(const Fid& table, const TableUpstreamDesc& desc);
  [[nodiscard]] int ListTableUpstreams(const Fid& table, TableUpstreamListResponse* reply);

  // Reshaping one tablet. A split that the server refuses as too small succeeds with
  // `ignoreRegionTooSmallError`; `comtype` is a ForcedCompactionType, 0 to 7.
  [[nodiscard]] int SplitTableRegion(const Fid& tablet, bool ignoreRegionTooSmallError);
  [[nodiscard]] int PackTableRegion(const Fid& tablet, int comtype);
  [[nodiscard]] int MergeTableRegion(const Fid& tablet);

  // What the last successful attribute read said the cluster supports.
  bool dbStreamsV6SupportEnabled() const { return v6_.load(std::memory_order_relaxed); }
  bool dbStreamsV6dot1SupportEnabled() const { return v6dot1_.load(std::memory_order_relaxed); }
  // A stream put's reply says so too.
  void setDBStreamsV6SupportEnabled(bool on) { v6_.store(on, std::memory_order_relaxed); }

 private:
  // True when there is nothing to refresh or the refresh could be started.
  [[nodiscard]] bool RefreshAfterChange(const Fid& table) const;

  ClientCore& core_;
  CallLoop& calls_;
  const RefreshSchema refresh_;
  const RefreshTablets refreshTablets_;
  std::atomic<bool> v6_ = false;
  std::atomic<bool> v6dot1_ = false;
};

}  // namespace vekt::fs
