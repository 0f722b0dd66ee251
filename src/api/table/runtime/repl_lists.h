// What a listing leaves in its handle for the caller's walk, and what an entry made from it keeps.
// Only the files that read the records include this.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "proto/dbserver.pb.h"

namespace vekt::db {

// A listing's reply, walked by its callback: replicas of a source table, or upstreams of a
// replica table.
struct TableListResponse {
  bool uflag = false;   // Upstreams.
  std::string cluster;  // The listed source table, for its replicas.
  std::string tbl;
  fs::TableReplicaListResponse rlistResp;
  fs::TableUpstreamListResponse ulistResp;
  int32_t iter = 0;  // The next replica or upstream to hand out.
  int32_t uiter = 0;
  // Each replica's last status record by its index, made on the first walk.
  bool statusIndexed = false;
  std::unordered_map<uint32_t, int> lastStatus;
  // Whom the listing acted for, and its entries after it when they read the source table.
  fs::CapturedUser user;
};

class VektDBReplHandle;

// One column of a descriptor: "family" or "family:qualifier", with its two halves once asked for.
struct FamQual {
  std::string fq;
  VektDBReplHandle* tblDesc = nullptr;
  bool famMade = false;
  std::string fam;
  bool qualMade = false;
  bool hasQual = false;
  std::string qual;
};

// One entry of a listing, copied, with the texts the getters hand out.
struct TableDesc {
  bool uflag = false;  // An upstream.
  std::string cluster;
  std::string tbl;
  fs::TableReplicaDesc desc;
  fs::TableReplicaStatus status;
  fs::TableUpstreamDesc udesc;
  fs::CapturedUser user;  // The listing's.
  std::string table;
  std::string uuid;
  // The columns handed out; a deque, so that earlier handles stay where they are.
  std::deque<FamQual> cfList;
  std::vector<FamQual*> cfhList;
};

// The column texts of a replica entry, its family ids named by the listed source table, opened as
// the listing's user: VDB_REPL_SOURCE_INVALID when it cannot open, VDB_REPL_NO_COLUMN for an id
// it cannot name.
int ListedColumns(const TableDesc& entry, std::vector<std::string>* texts);

}  // namespace vekt::db
