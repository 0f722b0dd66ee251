// The stream service at a stream's meta server: consumer subscriptions, their acknowledgements and
// group joins, heartbeats, producer ids and log-compaction events.
//
// Every request that names a tablet is refused as the table service would refuse it (a tablet this
// node does not serve, or one that is gone); what is kept is kept under the stream table's fid:
//
//   "s" listener id            -> SubscriptionRequest, the last one of that consumer
//   "a" listener id            -> SubscriptionUpdateAck, the last one of that consumer
//   "j" group id 00 member id  -> JoinGroupDesc
//   "p"                        -> InitPIDResponse, the last producer id handed out
//   "e" 64-bit number          -> LogCompactionEventMsgVal, in the order they came
#include <string>

#include "minicluster/model/tables.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tables.h"
#include "minicluster/store/keys.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint32_t kProducerWindow = 5;

std::string StreamKey(const FidMsg& table, char kind, std::string_view rest = {}) {
  return KeyOf(table, Facet::kStream, std::string(1, kind), rest);
}

FidMsg StreamOfTablet(Call& call, const FidMsg& tablet) {
  return ServedTablet(call, tablet).table();
}

void Subscribe(Call& call, const SubscriptionRequest& request, SubscriptionResponse& reply) {
  const FidMsg stream = StreamOfTablet(call, request.tabletfid());
  Require(request.has_listenerid(), EINVAL);
  call.txn.Save(StreamKey(stream, 's', request.listenerid()), request);
  *reply.mutable_fid() = stream;
  for (const std::string& topic : request.subscriptiontopics()) {
    reply.add_subscriptions()->set_topic(topic);
  }
}

void AcknowledgeUpdate(Call& call, const SubscriptionUpdateAck& request,
                       SubscriptionUpdateAckResponse&) {
  const FidMsg stream = StreamOfTablet(call, request.tabletfid());
  Require(request.has_listenerid(), EINVAL);
  call.txn.Save(StreamKey(stream, 'a', request.listenerid()), request);
}

// The first member of a group leads it; each join starts a new generation.
void JoinGroup(Call& call, const JoinGroupRequest& request, JoinGroupResponse& reply) {
  const FidMsg stream = StreamOfTablet(call, request.metatabletfid());
  const JoinGroupDesc& desc = request.joindesc();
  Require(desc.has_groupid() && !desc.groupid().empty(), EINVAL);
  const std::string group = StreamKey(stream, 'j', desc.groupid() + '\0');
  JoinGroupDesc member = desc;
  if (member.memberid().empty()) {
    member.set_memberid(desc.groupid() + "-" +
                        std::to_string(call.txn.LoadAll<JoinGroupDesc>(group).size()));
  }
  call.txn.Save(group + member.memberid(), member);
  JoinGroupInfo& info = *reply.mutable_joininfo();
  for (const JoinGroupDesc& each : call.txn.LoadAll<JoinGroupDesc>(group)) {
    GroupMember& entry = *info.add_members();
    entry.set_memberid(each.memberid());
    if (each.memberprotocols_size() > 0) {
      entry.set_membermetadata(each.memberprotocols(0).membermetadata());
    }
  }
  info.set_groupleaderid(info.members(0).memberid());
  info.set_groupgenerationid(static_cast<uint64_t>(info.members_size()));
  info.set_joinstatus(LEADER_ELECTED);
  reply.set_joinstatus(STATUS_OK);
  reply.set_memberid(member.memberid());
}

// A heartbeat is answered for the consumer's streams that this node serves.
void Heartbeat(Call&, const HeartbeatRequest& request, HeartbeatResponse& reply) {
  Require(request.has_listenerid(), EINVAL);
  if (request.hbtype() == HB_JOIN) reply.mutable_joininfo()->set_joinstatus(MEMBER_RUNNING);
}

void InitProducerId(Call& call, const InitPIDRequest& request, InitPIDResponse& reply) {
  const std::string key = StreamKey(StreamOfTablet(call, request.tabletfid()), 'p');
  InitPIDResponse last;
  if (const auto stored = call.txn.Get(key)) last.ParseFromArray(stored->data(), stored->size());
  reply.set_producerid(last.producerid() + 1);
  reply.set_windowsize(kProducerWindow);
  call.txn.Save(key, reply);
}

void LogCompactionEvent(Call& call, const LogCompactionEventRequest& request,
                        LogCompactionEventResponse&) {
  const Inode table = call.Target(request.streamfid());
  LoadTable(call.txn, table.fid());
  RequirePermission(call.caller, table, kMayWrite);
  Require(request.eventmsgval().has_compactionconfig(), EINVAL);
  const std::string prefix = StreamKey(table.fid(), 'e');
  const auto count =
      static_cast<uint64_t>(call.txn.LoadAll<LogCompactionEventMsgVal>(prefix).size());
  call.txn.Save(prefix + MakeKey(count), request.eventmsgval());
}

}  // namespace

void AddStreamGroupProcedures(Program& program) {
  program.Add(ListenerHeartbeatProc, Access::kRead, Heartbeat);
  program.Add(ListenerSubscriptionProc, Access::kUpdate, Subscribe);
  program.Add(ListenerSubscrUpdateAckProc, Access::kUpdate, AcknowledgeUpdate);
  program.Add(RunnelJoinGroupProc, Access::kUpdate, JoinGroup);
  program.Add(LogCompactionEventProc, Access::kUpdate, LogCompactionEvent);
  program.Add(InitPIDProc, Access::kUpdate, InitProducerId);
}

}  // namespace vekt::fs::minicluster
