/*
 * Carries out one command against the store and the cluster's nodes and answers with a reply.
 * Execute looks the command's op up in a table of handlers, runs the handler inside one update
 * transaction and commits it; starting or killing nodes and running a procedure come after that,
 * outside the transaction. Handlers that change a record load a copy, alter it and Save it, while
 * those that work on files resolve paths from the cluster's root and act as Superuser. A Refusal
 * thrown on the way ends the command and becomes the reply's status.
 */
#include "minicluster/supervisor/commands.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/strings.h"
#include "minicluster/model/catalog.h"
#include "minicluster/model/file_data.h"
#include "minicluster/model/tier_data.h"
#include "minicluster/model/tree.h"
#include "minicluster/model/volumes.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tickets.h"

namespace vekt::fs::minicluster {

namespace {

Inode At(const Txn& txn, std::string_view path) { return Resolve(txn, ClusterRoot(txn), path); }

// Finds the entry or makes it; either way with `attrs`.
Inode Provide(Txn& txn, const Command& command, FileType type) {
  auto [directory, name] = PlaceOf(txn, command.path(), true);
  std::optional<Inode> entry = Lookup(txn, Superuser(), directory, name);
  if (!entry) return MakeEntry(txn, Superuser(), directory, name, type, command.attrs());
  // An entry of another type is refused, not replaced: making a directory where a regular file
  // lies gives EEXIST, while making one where a directory already lies succeeds and applies the
  // attributes to it.
  Require(entry->attr().type() == type, EEXIST);
  if (type == FTRegular) Truncate(txn, *entry, 0);
  MarkModified(txn, *entry);
  ChangeAttributes(txn, *entry, Superuser(), command.attrs());
  // What is returned is the caller's own copy, which each caller finishes changing and then Saves.
  return *entry;
}

// Removes an entry and, for a directory, what lies below it first, one level of recursion for each
// level of the tree. A volume link is taken away as a link, before the directory check, so the
// walk does not go down into the volume it leads to.
void RemoveTree(Txn& txn, Inode& directory, const std::string& name) {
  Inode entry = LookupForRemoval(txn, Superuser(), directory, name);
  if (entry.attr().type() == FTVolLink) return RemoveVolumeLink(txn, Superuser(), directory, name);
  if (IsDirectory(entry)) {
    // `entry` goes down by reference as the children's directory, so what their removal changes in
    // it is there when RemoveEntry takes it below.
    for (const std::string& child : NamesIn(txn, entry)) RemoveTree(txn, entry, child);
  }
  RemoveEntry(txn, directory, name, entry);
}

void Status(Txn& txn, const Command&, CommandReply& reply) {
  const ClusterRecord cluster = LoadCluster(txn);
  for (const NodeRecord& node : AllNodes(txn)) {
    *reply.add_nodes() = node;
    // Added in step with the nodes: the address at index i belongs to the node at index i.
    reply.add_addresses(AddressOf(cluster, node));
  }
  reply.set_number(cluster.address());
  std::string line = cluster.name() + (cluster.secure() ? " secure=true" : " secure=false");
  for (const NodeRecord& node : NodesServing(txn, ZivuProgramId)) {
    line += StringPrintf(" %s:%u", inet_ntoa({htonl(AddressOf(cluster, node))}), node.port());
  }
  reply.set_data(line + "\n");
  reply.add_names(cluster.zivumaster());
}

void ServersOf(Txn& txn, const Command& command, CommandReply& reply) {
  *reply.mutable_names() = LoadContainer(txn, command.number()).servers();
}

void PlaceContainer(Txn& txn, const Command& command, CommandReply&) {
  Require(!command.names().empty(), EINVAL);
  // The loaded records are dropped: the loop is there so that a name LoadNode refuses ends the
  // command before the container is changed.
  for (const std::string& server : command.names()) LoadNode(txn, server);
  // The command's names replace the container's servers whole and in the order given, so a server
  // left out of them is no longer listed.
  ContainerRecord container = LoadContainer(txn, command.number());
  *container.mutable_servers() = command.names();
  Save(txn, container);
}

void MoveMaster(Txn& txn, const Command& command, CommandReply&) {
  ContainerRecord container = LoadContainer(txn, command.number());
  MakeMaster(txn, container, LoadNode(txn, command.name()).name());
}

void DropMaster(Txn& txn, const Command& command, CommandReply&) {
  ContainerRecord container = LoadContainer(txn, command.number());
  // Only the mark is set; the container's list of servers stays as it was.
  container.set_nomaster(true);
  Save(txn, container);
}

void MoveZivuMaster(Txn& txn, const Command& command, CommandReply&) {
  ClusterRecord cluster = LoadCluster(txn);
  cluster.set_zivumaster(LoadNode(txn, command.name()).name());
  Save(txn, cluster);
}

void AdvanceTime(Txn& txn, const Command& command, CommandReply&) {
  ClusterRecord cluster = LoadCluster(txn);
  // Added to the offset already held, so advances of 60 and then 30 leave it 90 further on.
  cluster.set_clockoffset(cluster.clockoffset() + command.number());
  Save(txn, cluster);
}

void SetGateways(Txn& txn, const Command& command, CommandReply&) {
  ClusterRecord cluster = LoadCluster(txn);
  auto& lists = *cluster.mutable_gateways();
  const auto same = std::find_if(lists.begin(), lists.end(), [&](const GatewayList& list) {
    return list.cluster() == command.gateways().cluster();
  });
  // The list held for the same cluster goes first, so the new one replaces it instead of standing
  // beside it.
  if (same != lists.end()) lists.erase(same);
  // A command without ipports therefore just removes the cluster's list.
  if (command.gateways().ipports_size() > 0) *cluster.add_gateways() = command.gateways();
  Save(txn, cluster);
}

void SetFeature(Txn& txn, const Command& command, CommandReply&) {
  ClusterRecord cluster = LoadCluster(txn);
  auto& off = *cluster.mutable_featuresoff();
  // The record names the features that are off. The name is taken out whatever the number, so
  // turning a feature off twice still lists it once, and any number but 0 leaves it on.
  off.erase(std::remove(off.begin(), off.end(), command.name()), off.end());
  if (command.number() == 0) cluster.add_featuresoff(command.name());
  Save(txn, cluster);
}

void SetVolumeTier(Txn& txn, const Command& command, CommandReply& reply) {
  VolumeRecord volume = LoadVolume(txn, command.name());
  *volume.mutable_tier() = command.tier();
  Save(txn, volume);
  reply.set_number(volume.id());
}

// Stripelets lie in the cluster's root volume, below /.tier, readable by all as the tier's are.
// The two refusals share a status, so the reply says which it is, as the library's own tier
// operation words it.
void OffloadFile(Txn& txn, const Command& command, CommandReply& reply) {
  Inode file = At(txn, command.path());
  // The text set here outlives the throw: Execute catches the Refusal and returns this same reply
  // with the status added.
  const auto refuse = [&](const char* why) {
    reply.set_data(why);
    throw Refusal{EINVAL};
  };
  if (file.attr().type() != FTRegular) refuse("Operation supported on regular files only");
  if (command.offload().tieredonly() && !VolumeOf(txn, file.fid().cid()).has_tier()) {
    refuse("Volume is not a tiered volume.");
  }
  // The path is made from the holder's fid and the index k: cid 2049, cinum 32, uniq 131 and k 0
  // give "/.tier/2049.32.131.0". The same holder and index lead to the same path again, where
  // Provide empties the file it finds and uses it once more.
  const NewStripelet make = [](Txn& txn, const FidMsg& holder, size_t k) {
    Command stripelet;
    stripelet.set_path("/.tier/" + std::to_string(holder.cid()) + "." +
                       std::to_string(holder.cinum()) + "." + std::to_string(holder.uniq()) + "." +
                       std::to_string(k));
    stripelet.mutable_attrs()->set_mode(0666);
    // One piece, at its own offsets, as the tier's flat objects are read by their fid.
    stripelet.mutable_attrs()->set_chunksize(0);
    Inode made = Provide(txn, stripelet, FTRegular);
    Save(txn, made);
    return made;
  };
  Offload(txn, file, command.offload(), make);
}

void Put(Txn& txn, const Command& command, CommandReply& reply) {
  // `file` refers to the inode inside the reply, so what ReplaceContents changes in it is both
  // saved and sent back.
  Inode& file = *reply.mutable_inode() = Provide(txn, command, FTRegular);
  ReplaceContents(txn, file, command.data());
  Save(txn, file);
}

void MakeDir(Txn& txn, const Command& command, CommandReply& reply) {
  Save(txn, *reply.mutable_inode() = Provide(txn, command, FTDirectory));
}

void Symlink(Txn& txn, const Command& command, CommandReply& reply) {
  Inode& link = *reply.mutable_inode() = Provide(txn, command, FTSymlink);
  link.set_target(command.data());
  // A link's size is the length of its target in bytes, 4 for "/a/b". It is set by hand because
  // the target is kept in the inode, not written as file contents.
  link.mutable_attr()->set_size(command.data().size());
  Save(txn, link);
}

void SetAttr(Txn& txn, const Command& command, CommandReply&) {
  Inode inode = At(txn, command.path());
  // Presence is tested, not the value: a size of 0 empties the file, while no size leaves its
  // contents alone.
  if (command.attrs().has_size64()) Truncate(txn, inode, command.attrs().size64());
  ChangeAttributes(txn, inode, Superuser(), command.attrs());
  Save(txn, inode);
}

void Remove(Txn& txn, const Command& command, CommandReply&) {
  auto [directory, name] = PlaceOf(txn, command.path(), false);
  RemoveTree(txn, directory, name);
}

void Stat(Txn& txn, const Command& command, CommandReply& reply) {
  *reply.mutable_inode() = At(txn, command.path());
}

void Get(Txn& txn, const Command& command, CommandReply& reply) {
  // A fid wins over a path when the command has both, and reaches the inode without resolving any
  // name.
  const Inode inode = command.has_fid() ? LoadInode(txn, command.fid()) : At(txn, command.path());
  // An inode with a target, as Symlink makes them, answers with the target's text; others are read
  // as files.
  reply.set_data(inode.has_target() ? inode.target() : ReadWholeFile(txn, FileOf(txn, inode)));
}

void List(Txn& txn, const Command& command, CommandReply& reply) {
  for (const std::string& name : NamesIn(txn, At(txn, command.path()))) reply.add_names(name);
}

void AddVolume(Txn& txn, const Command& command, CommandReply& reply) {
  const VolumeRecord volume = CreateVolume(txn, command.name());
  // Without a path the volume is made but mounted nowhere. With one, both happen in the same
  // transaction, so a refused mount keeps the new volume from being committed too.
  if (!command.path().empty()) {
    auto [directory, name] = PlaceOf(txn, command.path(), true);
    MountVolume(txn, Superuser(), directory, name, volume.name(), {});
  }
  *reply.mutable_inode() = LoadInode(txn, WellKnownFid(volume.containers(0)));
}

void DropVolume(Txn& txn, const Command& command, CommandReply&) {
  RemoveVolume(txn, LoadVolume(txn, command.name()));
}

void Snapshot(Txn& txn, const Command& command, CommandReply& reply) {
  VolumeRecord volume = LoadVolume(txn, command.name());
  const SnapshotRecord snapshot = CreateSnapshot(txn, volume, command.data(), 0);
  *reply.mutable_inode() = LoadInode(txn, WellKnownFid(snapshot.containers(0)));
}

void AddPolicy(Txn& txn, const Command& command, CommandReply& reply) {
  reply.set_number(CreatePolicy(txn, command.name()));
}

void AddTicket(Txn& txn, const Command& command, CommandReply& reply) {
  const ClusterRecord cluster = LoadCluster(txn);
  // Checked before the cast, so that no number outside the enum's range, ServerKeyTypeMax
  // included, reaches IssueTicket as a key type.
  Require(command.number() >= 0 && command.number() < ServerKeyTypeMax, EINVAL);
  const auto keyType = static_cast<ServerKeyType>(command.number());
  reply.set_data(TicketFileLine(cluster, IssueTicket(cluster, keyType, command.ticket())));
}

void AddPeer(Txn& txn, const Command& command, CommandReply&) {
  // The cluster's address alone is for a fixed port, where clients look without being told.
  Require(!command.atclusteraddress() || command.number() != 0, EINVAL);
  AddNode(txn, command.name(), {command.programs().begin(), command.programs().end()}, true,
          command.number());
  // AddNode is not given the flag, so the record is loaded again and saved with it, still within
  // the one transaction.
  NodeRecord node = LoadNode(txn, command.name());
  node.set_atclusteraddress(command.atclusteraddress());
  Save(txn, node);
}

// A tiering gateway, which serves its program by itself.
void AddGateway(Txn& txn, const Command& command, CommandReply&) {
  AddNode(txn, command.name(), {FERRYGatewayServerProgramId}, false, command.number());
}

// The commands that are one transaction on the store, or begin with one.
const std::map<Command::Op, void (*)(Txn&, const Command&, CommandReply&)> kTransactions = {
    {Command::kStatus, Status},
    {Command::kStartPeer, AddPeer},
    {Command::kStartGateway, AddGateway},
    {Command::kServersOf, ServersOf},
    {Command::kPlace, PlaceContainer},
    {Command::kMoveMaster, MoveMaster},
    {Command::kDropMaster, DropMaster},
    {Command::kMoveZivuMaster, MoveZivuMaster},
    {Command::kAdvanceTime, AdvanceTime},
    {Command::kGateways, SetGateways},
    {Command::kFeature, SetFeature},
    {Command::kVolumeTier, SetVolumeTier},
    {Command::kOffload, OffloadFile},
    {Command::kPut, Put},
    {Command::kMakeDir, MakeDir},
    {Command::kSymlink, Symlink},
    {Command::kSetAttr, SetAttr},
    {Command::kRemove, Remove},
    {Command::kStat, Stat},
    {Command::kGet, Get},
    {Command::kList, List},
    {Command::kCreateVolume, AddVolume},
    {Command::kRemoveVolume, DropVolume},
    {Command::kSnapshot, Snapshot},
    {Command::kCreatePolicy, AddPolicy},
    {Command::kIssueTicket, AddTicket},
    {Command::kTable, ServeTableCommand},
};

// Takes the Store and not a Txn, which is why kExecute is missing from the table: the procedure is
// handed the store itself, with no transaction of Execute's open. Exactly one program must be
// named, and a procedure that is not found gives ENOSYS.
std::string RunProcedure(const Command& command, Store& store) {
  Require(command.programs_size() == 1, EINVAL);
  const Invocation invocation = {.program = command.programs(0),
                                 .procedure = static_cast<int>(command.number()),
                                 .request = command.data()};
  const Program::Procedure* procedure = FindProcedure(invocation.program, invocation.procedure);
  Require(procedure != nullptr, ENOSYS);
  Result result;
  procedure->serve(store, invocation, result);
  return result.reply;
}

}  // namespace

CommandReply Execute(const Command& command, Store& store, Nodes& nodes) {
  CommandReply reply;
  try {
    const Command::Op op = command.op();
    if (kTransactions.contains(op)) {
      // Lives only in this block, so it is over before the steps below. kStartPeer and
      // kStartGateway thus have their node's record committed by the time nodes.Start is given its
      // name, and a failure to start leaves that record in place.
      Txn txn(store, Access::kUpdate);
      kTransactions.at(op)(txn, command, reply);
      // A handler that throws never gets here, so none of its changes are committed.
      txn.Commit();
    }
    if (op == Command::kStatus) reply.set_path(nodes.directory());
    if (op == Command::kKill) nodes.Kill(command.name());
    if (op == Command::kStart || op == Command::kStartPeer || op == Command::kStartGateway)
      nodes.Start({command.name()});
    if (op == Command::kExecute) reply.set_data(RunProcedure(command, store));
  } catch (const Refusal& refusal) {
    // Whatever the handler had already put in the reply stays there beside the status.
    reply.set_status(refusal.status);
  } catch (const Overtaken&) {
    reply.set_status(EIO);  // Its transactions are updates, which see the latest records.
  }
  return reply;
}

}  // namespace vekt::fs::minicluster
