// The only part of the mini cluster that knows the RPC layer, with the other files of this folder.
// This one holds the node's dispatch of the calls that arrive, its workers, and its start: the RDMA
// port and the RPC server.
#include "minicluster/node/node.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/dispatch_wa.h"
#include "minicluster/control/channel.h"
#include "minicluster/model/catalog.h"
#include "minicluster/node/call_kinds.h"
#include "minicluster/node/node_parts.h"
#include "minicluster/node/port_relay.h"
#include "minicluster/node/rdma_data.h"
#include "minicluster/node/rdma_side.h"
#include "minicluster/services/program.h"
#include "minicluster/services/tables.h"
#include "minicluster/services/tickets.h"
#include "minicluster/store/keys.h"
#include "minicluster/store/records.pb.h"
#include "proto/fileserver.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/call_context.h"
#include "tests/support/soft_verbs/soft_verbs.h"

namespace vekt::fs::minicluster {
namespace node_internal {

Node::Node(const std::string& directory, const std::string& name) : store(directory) {
  const Txn txn(store, Access::kRead);
  cluster = LoadCluster(txn);
  record = LoadNode(txn, name);
}

std::unique_ptr<Outgoing> Node::TakeOutgoing() {
  std::vector<std::unique_ptr<Outgoing>> taken;
  TakeOutgoing(1, taken);
  return std::move(taken.back());
}

void Node::TakeOutgoing(size_t count, std::vector<std::unique_ptr<Outgoing>>& taken) {
  {
    std::lock_guard lock(outgoingMutex);
    for (; count > 0 && !spareOutgoing.empty(); --count) {
      taken.push_back(std::move(spareOutgoing.back()));
      spareOutgoing.pop_back();
    }
  }
  for (; count > 0; --count) {
    taken.push_back(std::make_unique<Outgoing>());
    taken.back()->node = this;
  }
}

std::unique_ptr<Outgoing> Node::TakeOutgoingHere() {
  if (outgoingHere.empty()) return TakeOutgoing();
  std::unique_ptr<Outgoing> out = std::move(outgoingHere.back());
  outgoingHere.pop_back();
  return out;
}

void Node::ReplySent(void* arg, int) {
  std::unique_ptr<Outgoing> sent(static_cast<Outgoing*>(arg));
  Node& node = *sent->node;
  if (sent->keptHere) {
    node.outgoingHere.push_back(std::move(sent));
  } else {
    std::lock_guard lock(node.outgoingMutex);
    node.spareOutgoing.push_back(std::move(sent));
  }
  ReadScanAhead();
}

void Node::ReadSent(void* arg, int) {
  auto* sent = static_cast<Outgoing*>(arg);
  sent->node->outgoingRead.emplace_back(sent);
}

void Node::Arrived(uint32_t, uint64_t binding, uint64_t context, int program, int procedure,
                   uint8_t* message, int length) {
  Node& node = *serving;
  std::unique_ptr<Arrival> arrival;
  if (node.arrivalsHere.empty()) node.arrivalsHere.swap(node.arrivalsBack);
  if (!node.arrivalsHere.empty()) {
    arrival = std::move(node.arrivalsHere.back());
    node.arrivalsHere.pop_back();
    // The next call's arrival is asked for now: a reader that served its last call wrote it last,
    // on its own processor, and this one's set-up would otherwise wait for it.
    const std::vector<std::unique_ptr<Arrival>>& next =
        node.arrivalsHere.empty() ? node.arrivalsBack : node.arrivalsHere;
    if (!next.empty()) next.back()->AskFor();
  } else {
    std::lock_guard lock(node.arrivalMutex);
    if (!node.spareArrivals.empty()) {
      arrival = std::move(node.spareArrivals.back());
      node.spareArrivals.pop_back();
    }
  }
  if (!arrival) arrival = std::make_unique<Arrival>();
  arrival->call = {.binding = reinterpret_cast<RpcBinding*>(binding),
                   .context = reinterpret_cast<RpcCallContext*>(context),
                   .programId = program,
                   .procedureId = procedure,
                   .msg = {message, static_cast<size_t>(length)}};
  arrival->refusal = 0;
  arrival->parking = {};
  arrival->data.resize(arrival->call.context->dataLen);
  if (OffersRdmaWrite(program, procedure, *arrival->call.context)) return Fetch(std::move(arrival));
  if (arrival->data.empty()) return Dispatch(node, std::move(arrival));
  arrival->buffer = {arrival->data.data(), arrival->data.size()};
  Arrival& read = *arrival.release();
  read.call.binding->GetData(read.call.context, 1, &read.buffer, DataRead, &read, &read.read);
}

void Node::Fetch(std::unique_ptr<Arrival> arrival) {
  RemotePieces pieces = WritePieces(
      {reinterpret_cast<const char*>(arrival->call.msg.data()), arrival->call.msg.size()});
  if (pieces.refusal != 0) {
    arrival->refusal = pieces.refusal;
    return Dispatch(*serving, std::move(arrival));
  }
  Arrival& fetching = *arrival.release();
  fetching.transfer.Fetch(fetching.call.binding, fetching.call.context, &fetching.read,
                          std::move(pieces), &fetching.data, Fetched, &fetching);
}

void Node::Fetched(void* arg, int err) {
  std::unique_ptr<Arrival> arrival(static_cast<Arrival*>(arg));
  if (err != 0) arrival->refusal = ENOSYS;
  Dispatch(*serving, std::move(arrival));
}

void Node::DataRead(void* arg, int err) {
  std::unique_ptr<Arrival> arrival(static_cast<Arrival*>(arg));
  if (err == 0) return Dispatch(*serving, std::move(arrival));
  serving->GiveBackHere(std::move(arrival));
}

void Node::Hand(std::unique_ptr<Arrival> arrival) {
  {
    std::lock_guard lock(arrivalMutex);
    arrivals.push_back(std::move(arrival));
  }
  arrived.notify_one();
}

std::unique_ptr<Arrival> Node::NextArrival() {
  std::unique_lock lock(arrivalMutex);
  arrived.wait(lock, [this] { return !arrivals.empty(); });
  std::unique_ptr<Arrival> arrival = std::move(arrivals.front());
  arrivals.pop_front();
  return arrival;
}

void Node::GiveBack(std::unique_ptr<Arrival> arrival) {
  arrival->writtenObject.clear();
  arrival->writtenBlocks = {};
  std::lock_guard lock(arrivalMutex);
  spareArrivals.push_back(std::move(arrival));
}

void Node::GiveBackHere(std::unique_ptr<Arrival> arrival) {
  arrival->writtenObject.clear();
  arrival->writtenBlocks = {};
  arrivalsHere.push_back(std::move(arrival));
}

Node::WriteTurn Node::TakeWriteTurn(std::unique_ptr<Arrival>& arrival, std::string object,
                                    const BlockSpan& blocks, bool toWorker) {
  std::lock_guard lock(writersMutex);
  auto writes = writers.find(object);
  if (writes != writers.end()) {
    const auto touches = [&blocks](const BlockSpan& span) { return span.Overlaps(blocks); };
    const auto waitingTouches = [&blocks](const std::unique_ptr<Arrival>& waiting) {
      return waiting->writtenBlocks.Overlaps(blocks);
    };
    if (std::ranges::any_of(writes->second.served, touches) ||
        std::ranges::any_of(writes->second.waiting, waitingTouches) ||
        (toWorker && writes->second.served.size() >= kWritersPerObject)) {
      arrival->writtenBlocks = blocks;
      writes->second.waiting.push_back(std::move(arrival));
      return WriteTurn::kWaits;
    }
  }
  if (!toWorker) return WriteTurn::kFree;
  if (writes == writers.end()) writes = writers.try_emplace(object).first;
  writes->second.served.push_back(blocks);
  arrival->writtenObject = std::move(object);
  arrival->writtenBlocks = blocks;
  return WriteTurn::kWriter;
}

std::vector<std::unique_ptr<Arrival>> Node::EndWrite(const std::string& object,
                                                     const BlockSpan& blocks) {
  std::vector<std::unique_ptr<Arrival>> free;
  std::lock_guard lock(writersMutex);
  const auto writes = writers.find(object);
  std::vector<BlockSpan>& served = writes->second.served;
  served.erase(std::ranges::find_if(served, [&blocks](const BlockSpan& span) {
    return span.first == blocks.first && span.end == blocks.end;
  }));
  // What a waiting write may not pass: those being served and those that wait before it.
  std::vector<BlockSpan> ahead = served;
  std::deque<std::unique_ptr<Arrival>>& waiting = writes->second.waiting;
  for (auto next = waiting.begin(); next != waiting.end();) {
    const BlockSpan span = (*next)->writtenBlocks;
    const bool blocked = served.size() >= kWritersPerObject ||
                         std::ranges::any_of(ahead, [&span](const BlockSpan& before) {
                           return before.Overlaps(span);
                         });
    ahead.push_back(span);
    if (blocked) {
      ++next;
      continue;
    }
    (*next)->writtenObject = object;
    served.push_back(span);
    free.push_back(std::move(*next));
    next = waiting.erase(next);
  }
  if (served.empty() && waiting.empty()) writers.erase(writes);
  return free;
}

namespace {

bool IsOnThisMachine(const IpAddr& peer) {
  if (peer.isLoopBack()) return true;
  std::array<IpAddr, RpcBinding::MaxIps> local;
  const int count = RpcThr::GetLocalIpAddresses(local.data(), local.size());
  return std::count(local.begin(), local.begin() + count, peer) > 0;
}

}  // namespace

void Worker::Start(Node& node) {
  ++node.idleWorkers;
  std::thread([&node] { Worker(node).Run(); }).detach();
}

bool Worker::MayServeHere(const Node& node, const IncomingCall& call) {
  return (!MayRunLong(call) || IsWaitingFetch(call)) && MayServeCallerHere(node, call);
}

bool Worker::MayServeCallerHere(const Node& node, const IncomingCall& call) {
  return !node.cluster.has_observer() && IsOnThisMachine(call.context->peerIp_) &&
         (!node.cluster.secure() || call.binding->ticketObtained());
}

bool Worker::ServeHere(Node& node, Arrival& arrival) {
  if (!MayServeHere(node, arrival.call)) return false;
  static Worker here(node, /*onRpcThread=*/true);
  here.ServeArrivalHere(arrival);
  return true;
}

void Worker::ServeParked(Node& node, Arrival& arrival) {
  static Worker again(node, /*onRpcThread=*/true);
  again.ServeArrivalHere(arrival);
}

void Worker::Run() {
  while (true) {
    std::unique_ptr<Arrival> arrival = node_.NextArrival();
    if (--node_.idleWorkers == 0) Start(node_);
    // As one of an object's writers, this worker serves the first of the writes that its write
    // let go, and hands the others to other workers.
    while (arrival) {
      const std::string object = arrival->writtenObject;
      const BlockSpan blocks = arrival->writtenBlocks;
      ServeArrival(*arrival);
      node_.GiveBack(std::move(arrival));
      if (object.empty()) break;
      std::vector<std::unique_ptr<Arrival>> free = node_.EndWrite(object, blocks);
      for (size_t i = 1; i < free.size(); ++i) node_.Hand(std::move(free[i]));
      if (!free.empty()) arrival = std::move(free.front());
    }
    ++node_.idleWorkers;
  }
}

void Worker::ServeArrivalHere(Arrival& arrival) {
  if (!outgoing_) outgoing_ = node_.TakeOutgoingHere();
  call_ = arrival.call;
  refusal_ = arrival.refusal;
  parking_ = IsWaitingFetch(arrival.call) ? &arrival.parking : nullptr;
  data_.swap(arrival.data);
  Serve();
  data_.swap(arrival.data);
  parking_ = nullptr;
}

void Worker::ServeArrival(Arrival& arrival) {
  if (!outgoing_ && !spareOutgoing_.empty()) {
    outgoing_ = std::move(spareOutgoing_.back());
    spareOutgoing_.pop_back();
  }
  if (!outgoing_) outgoing_ = node_.TakeOutgoing();
  call_ = arrival.call;
  refusal_ = arrival.refusal;
  data_.swap(arrival.data);
  Serve();
  data_.swap(arrival.data);
}

void Worker::Serve() {
  if (!IsOnThisMachine(call_.context->peerIp_)) return Cut();
  const std::shared_ptr<const Ticket> ticket = TicketOfCaller();
  if (node_.cluster.secure() && !ticket) return Cut();

  const Invocation invocation = {
      .program = call_.programId,
      .procedure = call_.procedureId,
      .node = node_.record.name(),
      .request = {reinterpret_cast<const char*>(call_.msg.data()), call_.msg.size()},
      .data = data_,
      .ticket = ticket.get(),
      .callerWaits = [this] { return CallerWaits(); },
      .parking = parking_,
      .view = view_};
  const Program::Procedure* procedure = FindProcedure(call_.programId, call_.procedureId);
  procedure_ = procedure;
  Result& result = outgoing_->result;
  result.reply.clear();
  result.data.clear();
  // Announced first, so that the tests see every call and their rules come before a refusal.
  Verdict verdict = Announce(invocation, procedure);
  if (refusal_ != 0 && procedure != nullptr && verdict.action() == Verdict::kServe) {
    result.reply = procedure->refusal(refusal_);
    return Reply();
  }
  if (verdict.action() == Verdict::kServe || verdict.action() == Verdict::kServeAndShow) {
    const bool served = procedure && !node_.record.scripted();
    if (served) procedure->serve(node_.store, invocation, result);
    // Set aside without a reply, to be served again.
    if (parking_ != nullptr && parking_->parked) return;
    if (verdict.action() == Verdict::kServeAndShow) verdict = ShowResult();
    if (!served) return Reject();
    if (verdict.action() == Verdict::kServe) return Reply();
  }
  Obey(verdict, procedure);
}

std::shared_ptr<const Ticket> Worker::TicketOfCaller() const {
  return node_.cluster.secure() ? call_.binding->ticketObtained() : nullptr;
}

Verdict Worker::Announce(const Invocation& invocation, const Program::Procedure* procedure) {
  if (!node_.cluster.has_observer()) return {};
  CallArrived event;
  event.set_node(node_.record.name());
  event.set_program(invocation.program);
  event.set_procedure(invocation.procedure);
  event.set_request(std::string(invocation.request));
  event.set_datalength(invocation.data.size());
  event.set_connection(PeerOf(call_.context->sock));
  // So that a test can tell a resent row from a new one; file data is left out, being large.
  if (invocation.program != FileServerProgramId) event.set_data(std::string(invocation.data));
  if (procedure) *event.mutable_caller() = procedure->caller(invocation);
  return Consult(event);
}

std::string Worker::PeerOf(int sock) {
  sockaddr_storage peer = {};
  socklen_t size = sizeof(peer);
  if (sock < 0 || getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return {};
  char address[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &in.sin_addr, address, sizeof(address));
    port = ntohs(in.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(peer);
    inet_ntop(AF_INET6, &in.sin6_addr, address, sizeof(address));
    port = ntohs(in.sin6_port);
  }
  return std::string(address) + ":" + std::to_string(port);
}

Verdict Worker::ShowResult() {
  Result& result = outgoing_->result;
  Verdict shown;
  shown.set_action(Verdict::kAnswer);
  shown.mutable_reply()->swap(result.reply);
  shown.mutable_data()->swap(result.data);
  return Consult(shown);
}

Verdict Worker::Consult(const google::protobuf::MessageLite& message) {
  Verdict verdict;
  try {
    if (!observer_) observer_ = ConnectTo(node_.cluster.observer());
    if (SendMessage(observer_.get(), message) && ReceiveMessage(observer_.get(), verdict)) {
      return verdict;
    }
  } catch (const std::system_error&) {
  }
  verdict.set_action(Verdict::kCut);  // The observer is gone, and the cluster about to follow.
  return verdict;
}

void Worker::Obey(Verdict& verdict, const Program::Procedure* procedure) {
  Result& result = outgoing_->result;
  switch (verdict.action()) {
    case Verdict::kAnswer:
      result.reply.swap(*verdict.mutable_reply());
      result.data.swap(*verdict.mutable_data());
      return Reply();
    case Verdict::kFail:
      result.reply = procedure ? procedure->refusal(verdict.status()) : BareStatus(verdict);
      return Reply();
    case Verdict::kReject:
      return Reject();
    default:
      return Cut();
  }
}

std::string Worker::BareStatus(const Verdict& verdict) {
  CommandReply reply;
  reply.set_status(verdict.status());
  return reply.SerializeAsString();
}

void Worker::Reply() {
  Outgoing& out = *outgoing_;
  out.binding = call_.binding;
  out.context = call_.context;
  out.byRdma = false;
  out.keptHere = false;
  const std::string_view request(reinterpret_cast<const char*>(call_.msg.data()), call_.msg.size());
  if (!out.result.data.empty() && OffersRdmaRead(call_.programId, call_.procedureId, request)) {
    RemotePieces pieces = ReadPieces(request, out.result.reply, out.result.data.size());
    if (pieces.refusal != 0 && procedure_ != nullptr) {
      out.result.reply = procedure_->refusal(pieces.refusal);
      out.result.data.clear();
    } else if (!pieces.pieces.empty()) {
      Outgoing* storing = outgoing_.release();
      return storing->transfer.Store(storing->binding, std::move(pieces), storing->result.data,
                                     Stored, storing);
    }
  }
  if (onRpcThread_) {
    // A fetch that waits for what this call wrote is answered before it.
    node_.Recheck();
    out.keptHere = true;
    LayOut(out);
    return SendHere(outgoing_.release(), Node::ReplySent);
  }
  // A reader's replies go to the RPC thread together, once it has served what it took.
  if (reader_) {
    if (!replies_) replies_ = std::make_unique<Replies>();
    replies_->sent.push_back(outgoing_.release());
    return;
  }
  Send(outgoing_.release());
}

void Worker::SendReplies() {
  if (!replies_) return;
  Replies& replies = *replies_.release();
  replies.sent.front()->binding->instance().Post(SendPosted, &replies, 0, &replies.area);
}

void Worker::SendPosted(void* arg, int) {
  std::unique_ptr<Replies> replies(static_cast<Replies*>(arg));
  // A reader wrote these replies last, on its own processor, and each send's first touches of
  // them would wait in turn: each is asked for some replies ahead of its send (its own lines,
  // then the reply's bytes that they point at), so that its memory is on its way meanwhile.
  constexpr size_t kLinesAhead = 4;
  constexpr size_t kBytesAhead = 2;
  const std::vector<Outgoing*>& sent = replies->sent;
  const size_t count = sent.size();
  for (size_t i = 0; i < count && i < kLinesAhead; ++i) AskFor(*sent[i]);
  for (size_t i = 0; i < count && i < kBytesAhead; ++i) AskForBytes(*sent[i]);
  for (size_t i = 0; i < count; ++i) {
    if (i + kLinesAhead < count) AskFor(*sent[i + kLinesAhead]);
    if (i + kBytesAhead < count) AskForBytes(*sent[i + kBytesAhead]);
    LayOut(*sent[i]);
    SendHere(sent[i], Node::ReadSent);
  }
}

void Worker::AskFor(const Outgoing& out) {
  // What a send touches first, most of it to write: the reply's strings and message, its
  // destination, and the area that the send fills in.
  const auto* const begin = reinterpret_cast<const char*>(&out);
  PrefetchForWrite(begin, 128);
  PrefetchForWrite(&out.sending, sizeof(out.sending));
}

void Worker::AskForBytes(const Outgoing& out) {
  const std::string& reply = out.result.reply;
  const size_t asked = std::min<size_t>(reply.size(), 256);  // A get's reply is about half that.
  for (size_t at = 0; at < asked; at += 64) __builtin_prefetch(reply.data() + at);
}

void Worker::Stored(void* arg, int err) {
  auto* out = static_cast<Outgoing*>(arg);
  out->byRdma = err == 0;
  if (out->byRdma) out->result.data.clear();
  Send(out);
}

void Worker::LayOut(Outgoing& out) {
  out.message.mutable_unknown_fields()->swap(out.result.reply);
  out.data = {out.result.data.data(), out.result.data.size()};
}

void Worker::Send(Outgoing* out) {
  LayOut(*out);
  RpcThr::SendReply(out->binding, out->context, &out->message,
                    {.data = {&out->data, out->result.data.empty() ? 0u : 1u},
                     .hasRdmaPayload = out->byRdma,
                     .doneCB = Node::ReplySent,
                     .cbarg = out});
}

void Worker::SendHere(Outgoing* out, CallbackFunc* sent) {
  out->binding->SendReply(out->context, &out->message, out->data.iov_len == 0 ? 0 : 1, &out->data,
                          /*encryptProtobuf=*/true, sent, out, &out->sending, out->byRdma);
}

bool Worker::CallerWaits() const {
  const uint32_t epoch = call_.context->bindingEpoch;
  if (epoch != call_.binding->epoch()) return false;
  const std::lock_guard lock(node_.cutMutex);
  const auto cut = node_.cutEpochs.find(call_.binding);
  return cut == node_.cutEpochs.end() || cut->second != epoch;
}

void Worker::Cut() {
  {
    const std::lock_guard lock(node_.cutMutex);
    node_.cutEpochs[call_.binding] = call_.binding->epoch();
  }
  RpcThr::CloseBinding(call_.binding);
  call_.binding->ConsumeStaleOrFreeContext(call_.context);
}

namespace {

// Whether a large write is best served by a worker, beside the writes that come after it: a write
// of a file made without a name, as a bulk load makes one for each spill and writes several of
// them at once. A named file's writes come one after another from its writer's buffers, and the
// RPC thread serves each for less than its hand-off to a worker and back would cost. On the RPC
// thread.
bool ServedBesideOthers(Store& store, const IncomingCall& call) {
  const std::optional<FidMsg> fid = WrittenFid(call);
  if (!fid) return true;
  try {
    const Txn txn(store, Access::kRead);
    const std::shared_ptr<const Inode> inode = txn.Shared<Inode>(KeyOf(*fid, Facet::kInode));
    return !inode || inode->has_expires();
  } catch (...) {
    return true;  // Its procedure will say what is wrong with it.
  }
}

}  // namespace

void Dispatch(Node& node, std::unique_ptr<Arrival> arrival) {
  // A get that the RPC thread could serve goes to a reader instead: it writes nothing, so nothing
  // set aside waits for it; and it never runs long.
  if (IsTableGet(arrival->call) && arrival->refusal == 0 &&
      Worker::MayServeCallerHere(node, arrival->call)) {
    return node.HandRead(std::move(arrival));
  }
  // Writes of the same blocks of one object are served one at a time, in the order they are
  // dispatched (a write whose blocks come by RDMA, once they have come); others side by side. A
  // large write of a file without a name goes to a worker, which becomes one of the object's
  // writers.
  if (std::optional<std::string> object = WrittenObject(arrival->call)) {
    const bool toWorker = Worker::MayServeHere(node, arrival->call) &&
                          IsLargeWrite(arrival->call) &&
                          ServedBesideOthers(node.store, arrival->call);
    switch (
        node.TakeWriteTurn(arrival, std::move(*object), WrittenBlocks(arrival->call), toWorker)) {
      case Node::WriteTurn::kWaits:
        return;
      case Node::WriteTurn::kWriter:
        return node.Hand(std::move(arrival));
      case Node::WriteTurn::kFree:
        break;
    }
  }
  // A call served where it came costs no hand-off to a worker and back.
  if (!Worker::ServeHere(node, *arrival)) return node.Hand(std::move(arrival));
  if (arrival->parking.parked) {
    node.Park(std::move(arrival));
  } else {
    node.GiveBackHere(std::move(arrival));
  }
  // What this call wrote may be what a fetch set aside waits for.
  node.Recheck();
}

}  // namespace node_internal

namespace {

using node_internal::Node;
using node_internal::Worker;

constexpr int kServerIndex = 0;

// The port of the RDMA listener, and the socket that keeps it this node's until the listener is
// up.
struct RdmaPort {
  uint16_t port = 0;
  UniqueFd held;
};

// Makes the software verbs layer, beside this program in the build, the process's verbs library,
// with one device that carries `address`, and serves RDMA on it (rdma_side.h): the RPC server then
// serves RDMA beside TCP. Chooses the port for the RDMA listener, which the layer opens as a socket
// on `address`: the port that the node had, `had`, so that its clients find it again after a
// restart, or else one that is free there.
//
// The port stays bound, by a socket that may share it but takes no connections, until the
// listener is up. Every node's RPC listener binds the wildcard address to a port of the kernel's
// choosing, and a port left free between its choice and the listen could go to one of them, after
// which the listener cannot have it.
RdmaPort ServeRdmaOnSoftVerbs(const std::string& name, uint32_t address, uint16_t had) {
  const std::filesystem::path lib =
      std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "lib";
  void* soft = dlopen((lib / "soft_verbs" / "libibverbs.so.1").c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (soft == nullptr)
    throw std::runtime_error(name + " has no software verbs layer: " + dlerror());
  auto* control =
      reinterpret_cast<vekt::test::SoftVerbsControlFunc*>(dlsym(soft, "SoftVerbsControl"));
  if (control == nullptr) throw std::runtime_error(name + ": not the software verbs layer");
  vekt::test::SoftVerbsControl& layer = *control();
  layer.betweenProcesses = true;
  layer.numDevices = 1;
  layer.devices[0] = {.ip = address, .maxQpWr = 4096, .maxSge = 16, .transport = 0};
  if (!ServeRdmaFrom(soft, name, address)) throw std::runtime_error(name + " cannot load RDMA");

  RdmaPort chosen{.held = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  // As the listener will: the connections of the node's last life may linger, and the listener
  // must be able to bind beside this socket.
  const int reuse = 1;
  setsockopt(chosen.held.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  sockaddr_in free = {.sin_family = AF_INET, .sin_port = htons(had), .sin_addr = {htonl(address)}};
  socklen_t size = sizeof(free);
  if (had != 0 && bind(chosen.held.get(), reinterpret_cast<sockaddr*>(&free), size) == 0) {
    chosen.port = had;
    return chosen;
  }
  free.sin_port = 0;
  if (bind(chosen.held.get(), reinterpret_cast<sockaddr*>(&free), size) != 0 ||
      getsockname(chosen.held.get(), reinterpret_cast<sockaddr*>(&free), &size) != 0) {
    throw std::system_error(errno, std::generic_category(), name + " has no RDMA address");
  }
  chosen.port = ntohs(free.sin_port);
  return chosen;
}

// What the location service tells clients of this node's RDMA listener.
void RecordRdmaPort(Node& node, uint16_t port) {
  Txn txn(node.store, Access::kUpdate);
  NodeRecord record = LoadNode(txn, node.record.name());
  record.set_rdmaport(port);
  Save(txn, record);
  txn.Commit();
  node.record = record;
}

bool ServesFiles(const NodeRecord& record) {
  return std::ranges::count(record.programs(), int{FileServerProgramId}) > 0;
}

// Writes minus the errno to the supervisor, which can then say why the node did not start, as it
// cannot tell otherwise.
[[noreturn]] void CannotListen(const std::string& name, int readyFd, int err) {
  const int32_t failed = -err;
  [[maybe_unused]] const ssize_t written = write(readyFd, &failed, sizeof(failed));
  throw std::system_error(err, std::generic_category(), name + " cannot listen");
}

}  // namespace

void RunNode(const std::string& directory, const std::string& name, int readyFd) {
  // Rows and transfers of a few hundred KiB come and go with every call: keep the memory they
  // free, rather than map it afresh and fault it in each time.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  Node node(directory, name);
  Node::serving = &node;
  RpcThr::set_upCall(Node::Arrived);
  InstallKeys(node.cluster);

  RdmaPort rdma = node.cluster.rdmaaddress() != 0 && ServesFiles(node.record)
                      ? ServeRdmaOnSoftVerbs(name, node.cluster.rdmaaddress(),
                                             static_cast<uint16_t>(node.record.rdmaport()))
                      : RdmaPort();
  const uint16_t rdmaPort = rdma.port;
  if (rdmaPort != 0) {
    // The memory whose bytes this server moves by RDMA, which the RDMA server registers as it
    // starts; and where clients are to connect.
    RdmaBuffers::Register(kServerIndex);
    RecordRdmaPort(node, rdmaPort);
  }

  UniqueFd ownAddress;
  if (ServesAtClusterAddressOnly(node.record)) {
    try {
      ownAddress = ListenAtAddress(node.cluster.address(), node.record.port());
    } catch (const std::system_error& failure) {
      CannotListen(name, readyFd, failure.code().value());
    }
  }

  const std::vector<int> programs(node.record.programs().begin(), node.record.programs().end());
  const uint16_t serverPort = ownAddress ? 0 : static_cast<uint16_t>(node.record.port());
  const int port =
      RpcThr::InitializeIndex(kServerIndex, {.processName = name.c_str(),
                                             .port = serverPort,
                                             .rdmaPort = rdmaPort,
                                             .clusterName = node.cluster.name().c_str(),
                                             .progIds = programs,
                                             // The reply buffers are used again at once.
                                             .forceDisableVmSplice = true,
                                             .myHostId = node.record.id()});
  if (port < 0) CannotListen(name, readyFd, -port);
  // The RDMA listener has the port now, if it could start.
  rdma.held.reset();

  Worker::Start(node);
  // Clients know the node by the port that it serves at the cluster's address.
  const auto listening = static_cast<int32_t>(ownAddress ? node.record.port() : port);
  if (ownAddress) RelayTo(std::move(ownAddress), static_cast<uint16_t>(port));
  // A supervisor that has gone takes its nodes along.
  [[maybe_unused]] const ssize_t written = write(readyFd, &listening, sizeof(listening));
  while (true) pause();
}

}  // namespace vekt::fs::minicluster
