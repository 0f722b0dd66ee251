#pragma once

#include <string>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/admin/table_admin.h"
#include "tests/cluster/containers/cache_rig.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {

// A mini cluster with its table service, a client core, and the administration requests on it.
struct AdminRig {
  AdminRig() { rig.cluster.ClearCalls(); }

  static MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

  MiniCluster& cluster() { return rig.cluster; }

  // A new table at `name` in the directory /d, which is made on first use.
  Fid NewTable(const char* name) {
    if (!cluster().Exists("/d")) directory = cluster().MakeDir("/d");
    Fid table;
    if (admin.CreateTableRPC(name, directory, nullptr, 0644, nullptr, nullptr, &table, -1,
                             nullptr) != 0) {
      throw std::runtime_error("cannot create a table");
    }
    return table;
  }

  // The last request of a procedure as protoc reads it without our message definitions.
  std::string LastRequestDecoded(DBProg procedure) {
    const std::vector<minicluster::ObservedCall> calls = cluster().Calls(Table(procedure));
    if (calls.empty()) return "(none)";
    return RawDecode(calls.back().request);
  }

  static std::string RawDecode(const std::string& bytes) {
    return test::RunProgram({"sh", "-c", "protoc --decode_raw 2>&1"}, bytes).output;
  }

  CacheRig rig;
  TableAdmin admin{*rig.core};
  FidMsg directory;
};

}  // namespace vekt::fs
