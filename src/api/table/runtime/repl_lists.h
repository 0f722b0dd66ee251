// What a listing leaves in its handle for the caller's walk, and what an entry made from it keeps.
// Only the files that read the records include this.
#pragma once

#include <cstdint>
#include <string>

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
};

// One entry of a listing, copied, with the texts the getters hand out.
struct TableDesc {
  bool uflag = false;  // An upstream.
  std::string cluster;
  std::string tbl;
  fs::TableReplicaDesc desc;
  fs::TableReplicaStatus status;
  fs::TableUpstreamDesc udesc;
  std::string table;
  std::string uuid;
};

}  // namespace vekt::db
