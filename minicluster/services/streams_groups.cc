// The stream service at a stream's meta server: consumer subscriptions, their acknowledgements and
// group joins, heartbeats, producer ids and log-compaction events.
//
// Every request that names a tablet is refused as the table service would refuse it (a tablet this
// node does not serve, or one that is gone); what is kept is kept under the stream table's fid:
//
//   "s" listener id            -> SubscriptionRequest, the last one of that consumer
//   "a" listener id            -> SubscriptionUpdateAck, the last one of that consumer
//   "m" group 00 topic 00 member -> TopicSubscription: the member subscribes the topic
//   "A" group 00 topic 00 member -> TopicSubscription: the member's assignment of the topic
//   "q" group 00 topic         -> TopicSubscription: the topic's last assignment sequence
//   "k" group 00 topic 00 member -> TopicSubscription: the sequence the member acknowledged
//
// A group's assignment of a topic spreads the partitions of the topic's metadata row over the
// members that subscribe it, in the order of their ids: partition i goes to member i modulo their
// number. Each change of a member's share raises the topic's sequence, so that a later
// assignment always carries a higher one. A topic without a row, or one marked deleted, is
// answered with ENOENT.
//   "j" group id 00 member id  -> JoinGroupDesc
//   "p"                        -> InitPIDResponse, the last producer id handed out
//   "e" 64-bit number          -> LogCompactionEventMsgVal, in the order they came
#include <optional>
#include <string>
#include <vector>

#include "minicluster/model/documents.h"
#include "minicluster/model/rows.h"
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

struct TopicShape {
  int32_t uniq = 0;
  std::vector<int32_t> feeds;
};

const DocumentValue* Field(const DocumentValue& doc, std::string_view name) {
  const DocumentValue* value = ValueAt(doc, "v." + std::string(name));
  return value != nullptr ? value : ValueAt(doc, name);
}

// The topic as its metadata row describes it, read from the stored document.
std::optional<TopicShape> ReadTopic(const Txn& txn, const FidMsg& stream,
                                    const std::string& topic) {
  const TableRecord table = LoadTable(txn, stream);
  int32_t family = -1;
  for (const TableFamily& f : table.families()) {
    if (f.name() == "topicMeta") family = f.id();
  }
  const std::string key = std::string("\x03T", 2) + topic;
  const std::vector<TabletRecord> tablets = TabletsFrom(txn, stream, key, 1);
  if (family < 0 || tablets.empty()) return std::nullopt;
  const std::optional<RowRecord> row = FindRow(txn, tablets.front().fid(), key);
  if (!row) return std::nullopt;
  const std::optional<StoredCell> cell = Newest(*row, family, "");
  if (!cell) return std::nullopt;
  const std::optional<DocumentValue> doc = ReadDocument(cell->payload());
  if (!doc) return std::nullopt;
  if (const DocumentValue* deleted = Field(*doc, "isDeleted");
      deleted != nullptr && deleted->flag) {
    return std::nullopt;
  }
  TopicShape shape;
  if (const DocumentValue* uniq = Field(*doc, "topicUniq")) {
    shape.uniq = static_cast<int32_t>(uniq->number);
  }
  if (const DocumentValue* feeds = Field(*doc, "feedIds")) {
    for (const DocumentValue& f : feeds->members)
      shape.feeds.push_back(static_cast<int32_t>(f.number));
  }
  return shape;
}

std::string GroupTopic(const std::string& group, const std::string& topic) {
  return group + '\0' + topic + '\0';
}

std::vector<int32_t> Feeds(const TopicSubscription& ts) {
  return {ts.feedids().begin(), ts.feedids().end()};
}

// Spreads the topic's partitions over its members again, storing each share that changed under
// a new sequence.
void Rebalance(Txn& txn, const FidMsg& stream, const std::string& group, const std::string& topic) {
  const std::string gt = GroupTopic(group, topic);
  std::vector<std::string> members;
  txn.Scan(StreamKey(stream, 'm', gt), [&](std::string_view key, std::string_view) {
    members.emplace_back(key.substr(key.rfind('\0') + 1));
    return true;
  });
  const std::optional<TopicShape> shape = ReadTopic(txn, stream, topic);
  const std::string seqKey = StreamKey(stream, 'q', gt);
  TopicSubscription seq = txn.Find<TopicSubscription>(seqKey).value_or(TopicSubscription());
  for (size_t m = 0; m < members.size(); ++m) {
    TopicSubscription share;
    share.set_topic(topic);
    if (!shape) {
      share.set_error(ENOENT);
    } else {
      share.set_topicuniq(shape->uniq);
      for (size_t i = m; i < shape->feeds.size(); i += members.size()) {
        share.add_feedids(shape->feeds[i]);
      }
    }
    const std::string key = StreamKey(stream, 'A', gt + members[m]);
    const std::optional<TopicSubscription> old = txn.Find<TopicSubscription>(key);
    if (old && Feeds(*old) == Feeds(share) && old->topicuniq() == share.topicuniq() &&
        old->error() == share.error()) {
      continue;
    }
    // A topic that did not exist when the member asked for it is new: all of it is to be read.
    share.set_newtopic(old && old->error() == ENOENT && share.error() == 0);
    seq.set_assignseqnum(seq.assignseqnum() + 1);
    share.set_assignseqnum(seq.assignseqnum());
    txn.Save(key, share);
  }
  txn.Save(seqKey, seq);
}

void Subscribe(Call& call, const SubscriptionRequest& request, SubscriptionResponse& reply) {
  const FidMsg stream = StreamOfTablet(call, request.tabletfid());
  Require(request.has_listenerid(), EINVAL);
  call.txn.Save(StreamKey(stream, 's', request.listenerid()), request);
  *reply.mutable_fid() = stream;
  const std::string& group = request.listenergrpid();
  const std::string& member = request.listenerid();
  for (const std::string& topic : request.unsubscriptiontopics()) {
    const std::string gt = GroupTopic(group, topic);
    call.txn.Erase(StreamKey(stream, 'm', gt + member));
    call.txn.Erase(StreamKey(stream, 'A', gt + member));
    Rebalance(call.txn, stream, group, topic);
  }
  for (const std::string& topic : request.subscriptiontopics()) {
    const std::string gt = GroupTopic(group, topic);
    TopicSubscription mark;
    mark.set_topic(topic);
    call.txn.Save(StreamKey(stream, 'm', gt + member), mark);
    Rebalance(call.txn, stream, group, topic);
    *reply.add_subscriptions() =
        call.txn.Find<TopicSubscription>(StreamKey(stream, 'A', gt + member)).value_or(mark);
  }
}

void AcknowledgeUpdate(Call& call, const SubscriptionUpdateAck& request,
                       SubscriptionUpdateAckResponse&) {
  const FidMsg stream = StreamOfTablet(call, request.tabletfid());
  Require(request.has_listenerid(), EINVAL);
  // An acknowledgement names no assignment newer than the one this member was sent.
  for (const TopicSubscription& ack : request.topicacks()) {
    const std::optional<TopicSubscription> sent = call.txn.Find<TopicSubscription>(StreamKey(
        stream, 'A', GroupTopic(request.listenergrpid(), ack.topic()) + request.listenerid()));
    Require(ack.assignseqnum() <= (sent ? sent->assignseqnum() : 0), EINVAL);
  }
  call.txn.Save(StreamKey(stream, 'a', request.listenerid()), request);
  for (const TopicSubscription& ack : request.topicacks()) {
    TopicSubscription acked;
    acked.set_assignseqnum(ack.assignseqnum());
    call.txn.Save(
        StreamKey(stream, 'k',
                  GroupTopic(request.listenergrpid(), ack.topic()) + request.listenerid()),
        acked);
  }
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

// A subscription heartbeat carries, per stream, the member's assignments that it has not
// acknowledged yet. A consumer that is no member of a group in any of the streams is told ENOENT.
void Heartbeat(Call& call, const HeartbeatRequest& request, HeartbeatResponse& reply) {
  Require(request.has_listenerid(), EINVAL);
  if (request.hbtype() == HB_JOIN) {
    reply.mutable_joininfo()->set_joinstatus(MEMBER_RUNNING);
    return;
  }
  const std::string& group = request.listenergrpid();
  const std::string& member = request.listenerid();
  bool known = false;
  for (const FidMsg& tablet : request.streamfids()) {
    const FidMsg stream = StreamOfTablet(call, tablet);
    SubscriptionResponse& perStream = *reply.add_perstreamsubscrresp();
    *perStream.mutable_fid() = tablet;
    const std::string prefix = StreamKey(stream, 'A', group + '\0');
    call.txn.Scan(prefix, [&](std::string_view key, std::string_view value) {
      const size_t last = key.rfind('\0');
      if (key.substr(last + 1) != member) return true;
      known = true;
      TopicSubscription share;
      Require(share.ParseFromArray(value.data(), static_cast<int>(value.size())), EIO);
      const std::optional<TopicSubscription> acked = call.txn.Find<TopicSubscription>(
          StreamKey(stream, 'k', GroupTopic(group, share.topic()) + member));
      if (!acked || acked->assignseqnum() < share.assignseqnum()) {
        *perStream.add_subscriptions() = share;
      }
      return true;
    });
  }
  Require(known, ENOENT);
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
