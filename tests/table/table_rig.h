#pragma once

#include <memory>

#include "file/inode/inode_tab.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "table/tablet/table_state.h"
#include "tests/cluster/containers/cache_rig.h"

namespace vekt::fs {

// A mini cluster with one more node, "tables", that serves the table service only as a test's
// rules say, and holds the container of a volume; a client core; and a table in that container.
struct TableRig {
  TableRig() {
    rig.cluster.StartPeer("tables", {ProgramId::DBServer});
    cid = rig.cluster.CreateVolume("tables").cid();
    rig.cluster.Place(cid, {"tables"});
    rig.cluster.ClearCalls();
    table = {cid, 16, 1};
    inode = itab.CreateOrUpdate(table, TableAttrs(), {.isTable = true});
    state = std::make_unique<TableState>(*inode, rig.core.get(), nullptr);
  }
  ~TableRig() {
    state.reset();
    inode = {};
  }

  static AttrMsg TableAttrs() {
    AttrMsg attr;
    attr.set_type(FTKvstore);
    attr.set_subtype(FSTKvTable);
    return attr;
  }

  static MiniCluster::Proc Table(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

  MiniCluster& cluster() { return rig.cluster; }
  CallLoop& calls() { return rig.core->calls(); }
  Fid Tablet(uint32_t inodeNumber) const { return {cid, inodeNumber, 1}; }

  CacheRig rig;
  uint32_t cid = 0;
  Fid table;
  InodeTab itab;
  InodeRef inode;
  std::unique_ptr<TableState> state;
};

}  // namespace vekt::fs
