// The owner's view of tables: making them, and changing what clients will find.
#include "minicluster/model/rows.h"
#include "minicluster/model/tables.h"
#include "minicluster/supervisor/commands.h"
#include "proto/dbserver.pb.h"

namespace vekt::fs::minicluster {
namespace {

// Of a table, or of a single tablet.
void Describe(const Txn& txn, const FidMsg& fid, CommandReply& reply) {
  if (LoadInode(txn, fid).attr().type() == FTTablet) {
    *reply.add_tablets() = LoadTablet(txn, fid);
    return;
  }
  *reply.mutable_table() = LoadTable(txn, fid);
  for (TabletRecord& tablet : TabletsFrom(txn, fid, "", SIZE_MAX)) {
    *reply.add_tablets() = std::move(tablet);
  }
}

void Create(Txn& txn, const TableCommand& command, CommandReply& reply) {
  auto [directory, name] = PlaceOf(txn, command.path(), true);
  const TableLayout layout = {
      .families = {command.families().begin(), command.families().end()},
      .splitKeys = {command.keys().begin(), command.keys().end()},
      .containers = {command.containers().begin(), command.containers().end()},
      .wireSecure = command.wiresecure()};
  TableRecord table = CreateTable(txn, directory, name, layout);
  if (command.stream() || command.document()) {
    TableAttr attr;
    attr.set_json(true);
    if (command.stream()) {
      attr.set_isrunneltable(true);
      Require(attr.mutable_runnelattr()->ParseFromString(command.runnelattr()), EINVAL);
    }
    table.set_attr(attr.SerializeAsString());
    Save(txn, table);
  }
  Describe(txn, table.fid(), reply);
}

// Only what a test may script: the rest follows from what clients do.
void EditTable(Txn& txn, const TableCommand& command) {
  TableRecord table = LoadTable(txn, command.fid());
  const TableRecord& edit = command.edit();
  if (edit.has_schemaversion()) table.set_schemaversion(edit.schemaversion());
  if (edit.has_tabletmapversion()) table.set_tabletmapversion(edit.tabletmapversion());
  if (edit.has_wiresecure()) table.set_wiresecure(edit.wiresecure());
  *table.mutable_untaggablepolicies() = edit.untaggablepolicies();
  Save(txn, table);
}

void EditTablet(Txn& txn, const TableCommand& command) {
  TabletRecord tablet = LoadTablet(txn, command.fid());
  *tablet.mutable_splitkeys() = command.tablet().splitkeys();
  *tablet.mutable_replicatimes() = command.tablet().replicatimes();
  *tablet.mutable_enodevkeys() = command.tablet().enodevkeys();
  tablet.clear_runnelmints();
  tablet.clear_runnelmaxts();
  if (command.tablet().has_runnelmaxts()) {
    tablet.set_runnelmints(command.tablet().runnelmints());
    tablet.set_runnelmaxts(command.tablet().runnelmaxts());
  }
  *tablet.mutable_rowrefusals() = command.tablet().rowrefusals();
  tablet.set_lastputtime(command.tablet().lastputtime());
  Save(txn, tablet);
}

void ShowRow(Txn& txn, const TableCommand& command, CommandReply& reply) {
  const std::vector<TabletRecord> holder = TabletsFrom(txn, command.fid(), command.key(), 1);
  Require(!holder.empty(), ENOENT);
  const auto row = FindRow(txn, holder.front().fid(), command.key());
  Require(row.has_value(), ENOENT);
  *reply.mutable_row() = Shown(*row);
}

void PutRow(Txn& txn, const TableCommand& command) {
  const std::vector<TabletRecord> holder = TabletsFrom(txn, command.fid(), command.row().key(), 1);
  Require(!holder.empty(), ENOENT);
  SaveRow(txn, holder.front().fid(), command.row());
  // Of no partition that the log can tell: a stream's fetches look at every quiet one again.
  NoteMessageWritten(txn, holder.front().table(), "");
}

}  // namespace

void ServeTableCommand(Txn& txn, const Command& outer, CommandReply& reply) {
  const TableCommand& command = outer.table();
  switch (command.op()) {
    case TableCommand::kCreate:
      return Create(txn, command, reply);
    case TableCommand::kTablets:
      return Describe(txn, command.fid(), reply);
    case TableCommand::kSplit:
      *reply.add_tablets() = SplitTablet(txn, command.fid(), command.key(), command.container());
      return;
    case TableCommand::kMerge:
      return MergeWithNext(txn, command.fid());
    case TableCommand::kEditTable:
      return EditTable(txn, command);
    case TableCommand::kEditTablet:
      return EditTablet(txn, command);
    case TableCommand::kRow:
      return ShowRow(txn, command, reply);
    case TableCommand::kPutRow:
      return PutRow(txn, command);
  }
  throw Refusal{EINVAL};
}

}  // namespace vekt::fs::minicluster
