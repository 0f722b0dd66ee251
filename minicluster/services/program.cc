/*
 * Builds the table that maps a program and procedure number to the code that serves it, and
 * decides who a caller is and what a node may do. FindProcedure looks up the program, then the
 * procedure within it. When a node serves a call, Identify settles the caller first, the program's
 * admission check runs next, and the handler last. Handlers then reach containers through Call,
 * which refuses by throwing out of the transaction. The operator, whose node is empty, skips the
 * admission check and the checks on which node holds a container.
 */
#include "minicluster/services/program.h"

#include <algorithm>

#include "minicluster/model/catalog.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tickets.h"
#include "minicluster/store/keys.h"
#include "proto/zivus3server.pb.h"
#include "rpc/frame/program_ids.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint32_t kNobody = 65534;

// Under a ticket, the only caller without an identity is one that claims to act for a user whom
// the ticket gives it no right to act for: that is a question of access, as a server answers it.
void RequireIdentity(const Call& call) {
  Require(call.caller.has_uid(), call.invocation.ticket ? EACCES : EPERM);
}

// While the master is down, any other node stands in for it.
void RequireZivuMaster(const Call& call) {
  const std::string master = LoadCluster(call.txn).zivumaster();
  // Another node's call reads the master's record in the call's own transaction, so check and
  // handler share one view; a pid of 0 means down.
  Require(master == call.invocation.node || LoadNode(call.txn, master).pid() == 0, EROFS);
}

// Account removal is the master's, as for ZIVU's own updates; the rest any node serves.
void AdmitObjectStore(const Call& call) {
  const int procedure = call.invocation.procedure;
  if (procedure == S3AccountRemoveInitProc || procedure == S3AccountRemoveConfirmProc) {
    RequireZivuMaster(call);
  }
}

std::map<int, Program> AllPrograms() {
  Program fileServer(RequireIdentity);
  AddAttributeProcedures(fileServer);
  AddNamespaceProcedures(fileServer);
  AddDataProcedures(fileServer);
  AddVolumeProcedures(fileServer);
  AddKvProcedures(fileServer);
  AddTableLinkProcedures(fileServer);
  AddTierRequestProcedures(fileServer);
  AddTierDataProcedures(fileServer);

  Program tableServer(RequireIdentity);
  AddTableLookupProcedures(tableServer);
  AddTableReadProcedures(tableServer);
  AddTableWriteProcedures(tableServer);
  AddTableImportProcedures(tableServer);
  AddTableRowProcedures(tableServer);
  AddTableAdminProcedures(tableServer);

  Program streamServer(RequireIdentity);
  AddStreamProcedures(streamServer);
  AddStreamGroupProcedures(streamServer);

  Program indexServer(RequireIdentity);
  AddIndexProcedures(indexServer);

  Program zivu(RequireZivuMaster);
  AddLocationProcedures(zivu);
  AddTierLocationProcedures(zivu);
  AddClientProcedures(zivu);
  AddObjectStoreLocationProcedures(zivu);

  Program objectStore(AdmitObjectStore);
  AddObjectStoreProcedures(objectStore);

  Program policyServer(RequireZivuMaster);
  AddPolicyProcedures(policyServer);

  Program hostStats(RequireIdentity);
  AddHostStatsProcedures(hostStats);

  Program tierGateway(RequireIdentity);
  AddTierGatewayProcedures(tierGateway);
  AddGatewayReadProcedures(tierGateway);

  // The programs are copied into the map. Their procedures captured the admission function itself,
  // not the Program, so the copies work after these locals are gone.
  return {{FileServerProgramId, fileServer},
          {DBServerProgramId, tableServer},
          {RunnelServerProgramId, streamServer},
          {ZSIServerProgramId, indexServer},
          {ZivuProgramId, zivu},
          {ProgramId::ZivuS3Server, objectStore},
          {PolicyServerProgramId, policyServer},
          {FERRYGatewayServerProgramId, tierGateway},
          {HoststatsProgramId, hostStats}};
}

}  // namespace

ContainerRecord Call::Container(uint32_t cid) const { return *SharedContainer(cid); }

std::shared_ptr<const ContainerRecord> Call::SharedContainer(uint32_t cid) const {
  auto container = txn.Shared<ContainerRecord>(KeyIn(Table::kContainer, cid));
  Require(container != nullptr, ENODEV);
  if (!invocation.node.empty()) {
    // This must precede the look at servers(0), which needs a list that is not empty. With servers
    // a, b and c, a read passes on b, while an update there gets ESRCH.
    Require(std::ranges::count(container->servers(), invocation.node) > 0, ENODEV);
    Require(access == Access::kRead ||
                (container->servers(0) == invocation.node && !container->nomaster()),
            ESRCH);
  }
  // Outside the node check, so the operator cannot update a snapshot's container either.
  Require(access == Access::kRead || !container->has_snapshot(), EROFS);
  return container;
}

Inode Call::Target(const FidMsg& fid) const {
  // Called for its refusals alone, before the inode is looked up.
  SharedContainer(fid.cid());
  return LoadInode(txn, fid);
}

const CredentialsMsg& Program::Identify(const Invocation& invocation, const CredentialsMsg* claimed,
                                        CredentialsMsg& made) {
  if (invocation.node.empty()) {
    if (claimed && claimed->has_uid()) return *claimed;
    return made = Superuser();
  }
  // Ahead of the plain claim, so that under a ticket the claim is only an input to the decision.
  if (invocation.ticket) return made = CallerByTicket(*invocation.ticket, claimed);
  // Returned even without a uid, which RequireIdentity then refuses with EPERM.
  if (claimed) return *claimed;
  made.Clear();
  made.set_uid(kNobody);
  return made;
}

const Program::Procedure* Program::Find(int number) const {
  const auto found = procedures_.find(number);
  return found == procedures_.end() ? nullptr : &found->second;
}

const Program::Procedure* FindProcedure(int program, int procedure) {
  // Built once, on the first call, and never changed, so the pointers handed out stay good.
  static const auto programs = AllPrograms();
  const auto found = programs.find(program);
  return found == programs.end() ? nullptr : found->second.Find(procedure);
}

}  // namespace vekt::fs::minicluster
