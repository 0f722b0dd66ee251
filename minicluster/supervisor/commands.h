#pragma once

#include "minicluster/control/control.pb.h"
#include "minicluster/model/volumes.h"
#include "minicluster/supervisor/nodes.h"

namespace vekt::fs::minicluster {

// Carries out what the owner of the cluster asks for.
CommandReply Execute(const Command& command, Store& store, Nodes& nodes);

void ServeTableCommand(Txn& txn, const Command& command, CommandReply& reply);

}  // namespace vekt::fs::minicluster
