#pragma once

#include "minicluster/control/control.pb.h"
#include "minicluster/supervisor/nodes.h"

namespace vekt::fs::minicluster {

// Carries out what the owner of the cluster asks for.
CommandReply Execute(const Command& command, Store& store, Nodes& nodes);

// An entry's directory and its name there.
struct Place {
  Inode directory;
  std::string name;
};
Place PlaceOf(Txn& txn, std::string_view path, bool makeDirectories);

void ServeTableCommand(Txn& txn, const Command& command, CommandReply& reply);

}  // namespace vekt::fs::minicluster
