// The only part of the mini cluster that knows the RPC layer.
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
namespace {

constexpr int kServerIndex = 0;

struct Node;

// A reply and the message that carries it, which live until the RPC thread has sent them.
struct Outgoing {
  Node* node = nullptr;
  Result result;
  Opaque message;
  iovec data;
  RpcBinding* binding = nullptr;
  RpcCallContext* context = nullptr;
  RpcWorkArea sending;    // Of a reply sent by the RPC thread itself.
  RdmaTransfer transfer;  // Of a read's blocks into the client's pages.
  bool byRdma = false;    // Its blocks are in those pages: the header tells the client.
};

// A call with its data, which the RPC thread reads as the call arrives: then the connection's later
// calls need not wait behind it, and a worker need not ask that thread for it and wait again.
struct Arrival {
  IncomingCall call;
  std::string data;
  iovec buffer;
  RpcWorkArea read;
  RdmaTransfer transfer;  // Of a write's blocks out of the client's memory.
  int refusal = 0;        // The status to answer with, unserved.
  // The object that the write writes and the blocks it touches, while it is one of the writes
  // served off the RPC thread; empty for any other call.
  std::string writtenObject;
  BlockSpan writtenBlocks;
  // A message fetch that waits for rows on the RPC thread, set aside between its tries.
  Parking parking;
};

// Gives a call to whoever is to serve it. On the RPC thread.
void Dispatch(Node& node, std::unique_ptr<Arrival> arrival);

// What the workers of a node share.
struct Node {
  Node(const std::string& directory, const std::string& name) : store(directory) {
    const Txn txn(store, Access::kRead);
    cluster = LoadCluster(txn);
    record = LoadNode(txn, name);
  }

  std::unique_ptr<Outgoing> TakeOutgoing() {
    std::lock_guard lock(outgoingMutex);
    if (spareOutgoing.empty()) {
      auto made = std::make_unique<Outgoing>();
      made->node = this;
      return made;
    }
    std::unique_ptr<Outgoing> taken = std::move(spareOutgoing.back());
    spareOutgoing.pop_back();
    return taken;
  }

  // On the RPC thread, once a reply has gone. A scan that this thread served has its next fetch
  // read meanwhile, while the client takes in the reply.
  static void ReplySent(void* arg, int) {
    std::unique_ptr<Outgoing> sent(static_cast<Outgoing*>(arg));
    Node& node = *sent->node;
    {
      std::lock_guard lock(node.outgoingMutex);
      node.spareOutgoing.push_back(std::move(sent));
    }
    ReadScanAhead();
  }

  // The RPC thread's up-call, for every call of the programs that the node serves.
  static void Arrived(uint32_t, uint64_t binding, uint64_t context, int program, int procedure,
                      uint8_t* message, int length) {
    Node& node = *serving;
    std::unique_ptr<Arrival> arrival;
    {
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
    if (OffersRdmaWrite(program, procedure, *arrival->call.context))
      return Fetch(std::move(arrival));
    if (arrival->data.empty()) return Dispatch(node, std::move(arrival));
    arrival->buffer = {arrival->data.data(), arrival->data.size()};
    Arrival& read = *arrival.release();
    read.call.binding->GetData(read.call.context, 1, &read.buffer, DataRead, &read, &read.read);
  }

  // Reads the blocks of a write out of the client's memory. On the RPC thread.
  static void Fetch(std::unique_ptr<Arrival> arrival) {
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

  // On the RPC thread. A write whose blocks could not be had is refused as one that this server
  // cannot take by RDMA, and the client sends them by socket.
  static void Fetched(void* arg, int err) {
    std::unique_ptr<Arrival> arrival(static_cast<Arrival*>(arg));
    if (err != 0) arrival->refusal = ENOSYS;
    Dispatch(*serving, std::move(arrival));
  }

  // On the RPC thread. A read that failed took the call's context along.
  static void DataRead(void* arg, int err) {
    std::unique_ptr<Arrival> arrival(static_cast<Arrival*>(arg));
    if (err == 0) return Dispatch(*serving, std::move(arrival));
    serving->GiveBack(std::move(arrival));
  }

  void Hand(std::unique_ptr<Arrival> arrival) {
    {
      std::lock_guard lock(arrivalMutex);
      arrivals.push_back(std::move(arrival));
    }
    arrived.notify_one();
  }

  std::unique_ptr<Arrival> NextArrival() {
    std::unique_lock lock(arrivalMutex);
    arrived.wait(lock, [this] { return !arrivals.empty(); });
    std::unique_ptr<Arrival> arrival = std::move(arrivals.front());
    arrivals.pop_front();
    return arrival;
  }

  void GiveBack(std::unique_ptr<Arrival> arrival) {
    arrival->writtenObject.clear();
    arrival->writtenBlocks = {};
    std::lock_guard lock(arrivalMutex);
    spareArrivals.push_back(std::move(arrival));
  }

  // Whether a write of an object waits, is to be served by a worker as one of the object's
  // writers (`toWorker`: the worker serves it then), or by whoever serves calls of its kind. The
  // object's writers serve at most kWritersPerObject writes at a time. A write waits while it
  // touches a block of one being served or of one that waits before it, so that writes of the same
  // blocks are served in the order they came and others side by side. On the RPC thread.
  enum class WriteTurn { kWaits, kWriter, kFree };
  WriteTurn TakeWriteTurn(std::unique_ptr<Arrival>& arrival, std::string object,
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
  // Ends the turn of a writer of `object` that served `blocks`, and gives back the waiting writes
  // that may now be served, in the order they came.
  std::vector<std::unique_ptr<Arrival>> EndWrite(const std::string& object,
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

  // Message fetches that wait for rows without a thread: set aside on the RPC thread, which
  // serves them again once the store has changed (after each call that it serves, and when the
  // watcher says another process or a worker changed it) or their time is up. All on the RPC
  // thread.
  void Park(std::unique_ptr<Arrival> arrival);
  void Recheck();
  // Tells the watcher what the set-aside fetches wait for.
  void Watch();
  // The watcher's thread: waits for a change of the store or the first fetch's time, then has
  // the RPC thread look again. The RPC thread's own updates do not wake it (watcherBit), as that
  // thread serves the set-aside fetches again after each call it serves. While a consumer reads,
  // its fetches are set aside and answered one after another; the watcher goes on waiting on the
  // store between them for a while, rather than be woken for each.
  [[noreturn]] void WatchParked();
  static void Rechecked(void* arg, int);

  // A table's gets, which the RPC thread hands to the node's readers rather than serve itself:
  // it reads the connections and sends the replies, and the readers, side by side (the store lets
  // readers run in parallel), parse the requests, read the rows and make the replies. Replies of a
  // connection may go in any order, as the client matches them by call. A get that came after a
  // write's reply had gone reads from after the write, which was stored before that reply.
  // The gets that one pass of the RPC thread's loop reads are handed over together, after the
  // pass (HandReads), and a reader takes its share of those waiting at once and sends their
  // replies together: a hand-off, and the wake of a reader or of the RPC thread, for each get
  // cost the RPC thread more than serving the get itself. HandRead and HandReads on the RPC
  // thread, NextReads on a reader.
  void HandRead(std::unique_ptr<Arrival> arrival);
  static void HandReads(void* arg, int);
  void NextReads(std::vector<std::unique_ptr<Arrival>>& taken);
  void GiveBack(std::vector<std::unique_ptr<Arrival>>& served);

  // The node of this process, for the up-call.
  static inline Node* serving = nullptr;

  Store store;
  ClusterRecord cluster;
  NodeRecord record;
  std::atomic<int> idleWorkers = 0;
  std::mutex arrivalMutex;  // Guards arrivals and spareArrivals.
  std::condition_variable arrived;
  std::deque<std::unique_ptr<Arrival>> arrivals;
  std::vector<std::unique_ptr<Arrival>> spareArrivals;  // Whose buffers are used again.
  std::mutex writersMutex;                              // Guards writers.
  // The objects whose writes workers serve: the blocks of each write being served, and the writes
  // that wait.
  struct ObjectWrites {
    std::vector<BlockSpan> served;
    std::deque<std::unique_ptr<Arrival>> waiting;
  };
  // A real server serves a file's writes on a few threads; more would only take turns at the
  // store's one writer.
  static constexpr size_t kWritersPerObject = 4;
  std::map<std::string, ObjectWrites, std::less<>> writers;
  std::mutex outgoingMutex;  // Guards spareOutgoing.
  // So that the buffers of replies are used again, rather than found afresh for each.
  std::vector<std::unique_ptr<Outgoing>> spareOutgoing;
  // The readers, started with the first get. One mostly keeps up with the RPC thread; the second
  // takes a share of a burst of more than kReadsTaken. Each is a processor more that the node
  // uses while gets come.
  static constexpr int kReaders = 2;
  // At most this many gets taken at once, so that the readers share a burst.
  static constexpr size_t kReadsTaken = 32;
  std::vector<std::unique_ptr<Arrival>> readsComing;  // On the RPC thread only, as is the next.
  GlobalDispatchWA handReadsArea;                     // While HandReads is on its way.
  std::mutex readsMutex;                              // Guards reads and the counts below.
  std::condition_variable readsWaiting;
  std::deque<std::unique_ptr<Arrival>> reads;
  int readers = 0;      // Started.
  int idleReaders = 0;  // Waiting for a get, including those woken that have not yet run.
  int wokenReaders = 0;

  std::vector<std::unique_ptr<Arrival>> parked;  // On the RPC thread only, as is the next.
  bool rechecking = false;
  // Whose RPC thread serves them; lives for ever.
  std::atomic<const RpcBindingInstance*> parkedOn = nullptr;
  std::mutex watchMutex;  // Guards what follows.
  std::condition_variable watchChanged;
  bool watching = false;     // The watcher's thread has started.
  bool watcherIdle = false;  // It waits for a fetch to be set aside, not for the store.
  bool watchAny = false;     // Some fetch is set aside: then the two below are what they wait for.
  uint32_t watchSeen = 0;
  std::chrono::steady_clock::time_point watchUntil;
  bool recheckPosted = false;  // A look of the RPC thread is on its way, with recheckArea.
  GlobalDispatchWA recheckArea;
  // The watcher's bit of the store's waits (Store::TakeWaiterBit), taken as it starts.
  uint32_t watcherBit = 0;
};

bool IsOnThisMachine(const IpAddr& peer) {
  if (peer.isLoopBack()) return true;
  std::array<IpAddr, RpcBinding::MaxIps> local;
  const int count = RpcThr::GetLocalIpAddresses(local.data(), local.size());
  return std::count(local.begin(), local.begin() + count, peer) > 0;
}

// A thread that serves one call at a time. The observer may hold a call for as long as it likes,
// so the last idle worker to take a call starts another.
class Worker {
 public:
  static void Start(Node& node) {
    ++node.idleWorkers;
    std::thread([&node] { Worker(node).Run(); }).detach();
  }

  // Whether nothing can hold the call on the RPC thread for long: in a cluster without an
  // observer, from a caller that is let in, and not one that may run long.
  static bool MayServeHere(const Node& node, const IncomingCall& call) {
    return !node.cluster.has_observer() && (!MayRunLong(call) || IsWaitingFetch(call)) &&
           IsOnThisMachine(call.context->peerIp_) &&
           (!node.cluster.secure() || call.binding->ticketObtained());
  }

  // A reader: serves the gets that the RPC thread hands it, a share of those waiting at a time,
  // for ever.
  static void StartReader(Node& node, int number) {
    std::thread([&node, number] {
      const std::string name = "reader" + std::to_string(number);
      pthread_setname_np(pthread_self(), name.c_str());
      Worker reader(node, /*onRpcThread=*/false, /*reader=*/true);
      std::vector<std::unique_ptr<Arrival>> taken;
      while (true) {
        node.NextReads(taken);
        for (const std::unique_ptr<Arrival>& arrival : taken) reader.ServeArrival(*arrival);
        reader.SendReplies();
        node.GiveBack(taken);
      }
    }).detach();
  }

  // Serves a call on the RPC thread, where it came, if it is a call of a file server (or of the
  // table, stream and index services that file servers hold, or a gateway's read) that
  // MayServeHere. Returns whether it
  // did.
  static bool ServeHere(Node& node, Arrival& arrival) {
    if (!MayServeHere(node, arrival.call)) return false;
    static Worker here(node, /*onRpcThread=*/true);
    here.ServeArrivalHere(arrival);
    return true;
  }

  // A fetch set aside, served again on the RPC thread; by a worker of its own, as the one above
  // may be in the middle of the call whose reply comes after.
  static void ServeParked(Node& node, Arrival& arrival) {
    static Worker again(node, /*onRpcThread=*/true);
    again.ServeArrivalHere(arrival);
  }

 private:
  explicit Worker(Node& node, bool onRpcThread = false, bool reader = false)
      : node_(node), onRpcThread_(onRpcThread), reader_(reader) {}

  [[noreturn]] void Run() {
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

  void ServeArrivalHere(Arrival& arrival) {
    if (!outgoing_) outgoing_ = node_.TakeOutgoing();
    call_ = arrival.call;
    refusal_ = arrival.refusal;
    parking_ = IsWaitingFetch(arrival.call) ? &arrival.parking : nullptr;
    data_.swap(arrival.data);
    Serve();
    data_.swap(arrival.data);
    parking_ = nullptr;
  }

  void ServeArrival(Arrival& arrival) {
    if (!outgoing_) outgoing_ = node_.TakeOutgoing();
    call_ = arrival.call;
    refusal_ = arrival.refusal;
    data_.swap(arrival.data);
    Serve();
    data_.swap(arrival.data);
  }

  void Serve() {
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
        .parking = parking_};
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

  // Whether the connection that the call came by is still open: a close of the binding, by this
  // node or by the peer, moves it on from the epoch that the call's frame was taken in. The RPC
  // layer drops the reply of such a call by the same test.
  bool CallerWaits() const { return call_.context->bindingEpoch == call_.binding->epoch(); }

  std::shared_ptr<const Ticket> TicketOfCaller() const {
    return node_.cluster.secure() ? call_.binding->ticketObtained() : nullptr;
  }

  Verdict Announce(const Invocation& invocation, const Program::Procedure* procedure) {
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

  // The far end of a socket, "address:port"; empty for none.
  static std::string PeerOf(int sock) {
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

  Verdict ShowResult() {
    Result& result = outgoing_->result;
    Verdict shown;
    shown.set_action(Verdict::kAnswer);
    shown.mutable_reply()->swap(result.reply);
    shown.mutable_data()->swap(result.data);
    return Consult(shown);
  }

  Verdict Consult(const google::protobuf::MessageLite& message) {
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

  void Obey(Verdict& verdict, const Program::Procedure* procedure) {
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

  // For a reply of unknown type: nearly all of them have their status in field 1, as this one has.
  static std::string BareStatus(const Verdict& verdict) {
    CommandReply reply;
    reply.set_status(verdict.status());
    return reply.SerializeAsString();
  }

  // Does not wait for the reply to go, which would cost this thread a wake-up per call.
  void Reply() {
    Outgoing& out = *outgoing_;
    out.binding = call_.binding;
    out.context = call_.context;
    out.byRdma = false;
    const std::string_view request(reinterpret_cast<const char*>(call_.msg.data()),
                                   call_.msg.size());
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
      return SendHere(outgoing_.release());
    }
    // A reader's replies go to the RPC thread together, once it has served what it took.
    if (reader_) {
      if (!replies_) replies_ = std::make_unique<Replies>();
      replies_->sent.push_back(outgoing_.release());
      return;
    }
    Send(outgoing_.release());
  }

  // A reader's replies, on their way to the RPC thread.
  struct Replies {
    std::vector<Outgoing*> sent;
    GlobalDispatchWA area;
  };

  void SendReplies() {
    if (!replies_) return;
    Replies& replies = *replies_.release();
    replies.sent.front()->binding->instance().Post(SendPosted, &replies, 0, &replies.area);
  }

  // On the RPC thread.
  static void SendPosted(void* arg, int) {
    std::unique_ptr<Replies> replies(static_cast<Replies*>(arg));
    for (Outgoing* out : replies->sent) SendHere(out);
  }

  // On the RPC thread, once a read's blocks are in the client's pages; those that could not be
  // put there go behind the reply after all.
  static void Stored(void* arg, int err) {
    auto* out = static_cast<Outgoing*>(arg);
    out->byRdma = err == 0;
    if (out->byRdma) out->result.data.clear();
    Send(out);
  }

  static void Send(Outgoing* out) {
    out->message.mutable_unknown_fields()->swap(out->result.reply);
    out->data = {out->result.data.data(), out->result.data.size()};
    RpcThr::SendReply(out->binding, out->context, &out->message,
                      {.data = {&out->data, out->result.data.empty() ? 0u : 1u},
                       .hasRdmaPayload = out->byRdma,
                       .doneCB = Node::ReplySent,
                       .cbarg = out});
  }

  // The same from the RPC thread, which hands the reply to its binding itself rather than through
  // its own queue, as RpcThr::SendReply does for any thread.
  static void SendHere(Outgoing* out) {
    out->message.mutable_unknown_fields()->swap(out->result.reply);
    out->data = {out->result.data.data(), out->result.data.size()};
    out->binding->SendReply(out->context, &out->message, out->result.data.empty() ? 0 : 1,
                            &out->data, /*encryptProtobuf=*/true, Node::ReplySent, out,
                            &out->sending, out->byRdma);
  }

  void Reject() { RpcThr::RejectCall(call_.binding, call_.context); }

  void Cut() {
    RpcThr::CloseBinding(call_.binding);
    call_.binding->ConsumeStaleOrFreeContext(call_.context);
  }

  Node& node_;
  const bool onRpcThread_;            // The worker that serves calls where they came.
  const bool reader_;                 // One of the node's readers, which serve its table gets.
  std::unique_ptr<Replies> replies_;  // A reader's, not yet sent.
  UniqueFd observer_;
  IncomingCall call_;
  int refusal_ = 0;             // The call's status, where it is not to be served.
  Parking* parking_ = nullptr;  // Of a message fetch that waits on the RPC thread.
  const Program::Procedure* procedure_ = nullptr;
  std::string data_;                    // The call's, lent by its arrival.
  std::unique_ptr<Outgoing> outgoing_;  // What the call in hand replies with.
};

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

void Dispatch(Node& node, std::unique_ptr<Arrival> arrival) {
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
  // A get that the RPC thread could serve goes to a reader instead: it writes nothing, so nothing
  // set aside waits for it.
  if (IsTableGet(arrival->call) && arrival->refusal == 0 &&
      Worker::MayServeHere(node, arrival->call)) {
    return node.HandRead(std::move(arrival));
  }
  // A call served where it came costs no hand-off to a worker and back.
  if (!Worker::ServeHere(node, *arrival)) return node.Hand(std::move(arrival));
  if (arrival->parking.parked) {
    node.Park(std::move(arrival));
  } else {
    node.GiveBack(std::move(arrival));
  }
  // What this call wrote may be what a fetch set aside waits for.
  node.Recheck();
}

void Node::HandRead(std::unique_ptr<Arrival> arrival) {
  if (readsComing.empty()) {
    arrival->call.binding->instance().Post(HandReads, this, 0, &handReadsArea);
  }
  readsComing.push_back(std::move(arrival));
}

void Node::HandReads(void* arg, int) {
  Node& node = *static_cast<Node*>(arg);
  int start = 0;
  int wake = 0;
  {
    std::lock_guard lock(node.readsMutex);
    for (std::unique_ptr<Arrival>& arrival : node.readsComing) {
      node.reads.push_back(std::move(arrival));
    }
    if (node.readers == 0) start = node.readers = kReaders;
    // Readers are woken while more gets wait than the readers awake take at once.
    const int asleep = node.idleReaders - node.wokenReaders;
    const int awake = node.readers - asleep;
    const auto share = static_cast<int>((node.reads.size() + kReadsTaken - 1) / kReadsTaken);
    wake = std::clamp(share - awake, 0, asleep);
    node.wokenReaders += wake;
  }
  node.readsComing.clear();
  for (int i = 0; i < wake; ++i) node.readsWaiting.notify_one();
  for (int i = 0; i < start; ++i) Worker::StartReader(node, i);
}

void Node::NextReads(std::vector<std::unique_ptr<Arrival>>& taken) {
  std::unique_lock lock(readsMutex);
  while (reads.empty()) {
    ++idleReaders;
    readsWaiting.wait(lock);
    --idleReaders;
    if (wokenReaders > 0) --wokenReaders;
  }
  // A share of what waits, so that a reader that wakes meanwhile finds some.
  const int awake = readers - (idleReaders - wokenReaders);
  const size_t share = (reads.size() + awake - 1) / std::max(awake, 1);
  const size_t count = std::clamp<size_t>(share, 1, kReadsTaken);
  for (size_t i = 0; i < count; ++i) {
    taken.push_back(std::move(reads.front()));
    reads.pop_front();
  }
}

void Node::GiveBack(std::vector<std::unique_ptr<Arrival>>& served) {
  for (std::unique_ptr<Arrival>& arrival : served) {
    arrival->writtenObject.clear();
    arrival->writtenBlocks = {};
  }
  std::lock_guard lock(arrivalMutex);
  for (std::unique_ptr<Arrival>& arrival : served) spareArrivals.push_back(std::move(arrival));
  served.clear();
}

void Node::Park(std::unique_ptr<Arrival> arrival) {
  parkedOn = &arrival->call.binding->instance();
  parked.push_back(std::move(arrival));
}

void Node::Recheck() {
  if (parked.empty() || rechecking) return;
  rechecking = true;
  const uint32_t changes = store.Changes();
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < parked.size();) {
    Arrival& fetch = *parked[i];
    if (fetch.parking.seen == changes && now < *fetch.parking.until) {
      ++i;
      continue;
    }
    Worker::ServeParked(*this, fetch);
    if (fetch.parking.parked) {
      ++i;
      continue;
    }
    GiveBack(std::move(parked[i]));
    parked[i] = std::move(parked.back());
    parked.pop_back();
  }
  rechecking = false;
  Watch();
}

void Node::Watch() {
  bool start = false;
  bool wake = false;
  {
    std::lock_guard lock(watchMutex);
    watchAny = !parked.empty();
    if (watchAny) {
      watchSeen = parked.front()->parking.seen;
      watchUntil = *parked.front()->parking.until;
      // The oldest count that a try began from: any change since any try wakes the watcher.
      for (const std::unique_ptr<Arrival>& fetch : parked) {
        watchSeen = std::min(watchSeen, fetch->parking.seen);
        watchUntil = std::min(watchUntil, *fetch->parking.until);
      }
      start = !std::exchange(watching, true);
    }
    // A watcher that waits for the store wakes at its change or within kLookAgain, and reads
    // what it is to wait for then.
    wake = watchAny && watcherIdle;
  }
  if (wake) watchChanged.notify_one();
  if (!start) return;
  watcherBit = store.TakeWaiterBit();
  store.ServesItsOwnChanges(watcherBit);
  std::thread([this] { WatchParked(); }).detach();
}

void Node::WatchParked() {
  // A fetch set aside after the watcher went to sleep may be due sooner than what it waits for;
  // so it looks again this often.
  constexpr auto kLookAgain = std::chrono::milliseconds(5);
  // How long it goes on waiting on the store once no fetch is set aside, before it sleeps until
  // one is: a consumer that reads has its next fetch set aside well within it.
  constexpr auto kLinger = std::chrono::milliseconds(100);
  // The RPC thread serves the fetches that its own calls' changes wake; the watcher is for the
  // others' changes, and must not take the processor from the RPC thread.
  const sched_param batch{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  std::unique_lock lock(watchMutex);
  auto watched = std::chrono::steady_clock::now();  // When a fetch was last waited for.
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    const bool due = watchAny && !recheckPosted;
    if (!due && now - watched >= kLinger) {
      watcherIdle = true;
      watchChanged.wait(lock, [this] { return watchAny && !recheckPosted; });
      watcherIdle = false;
      now = std::chrono::steady_clock::now();
    }
    // Nothing to wait for yet: any change of the others, until the next look.
    uint32_t seen = store.Changes();
    auto until = now + kLookAgain;
    if (watchAny && !recheckPosted) {
      watched = now;
      seen = watchSeen;
      until = std::min(watchUntil, until);
    }
    lock.unlock();
    (void)store.WaitForChange(seen, until, watcherBit);
    lock.lock();
    // The RPC thread may have served them after the change already.
    if (!watchAny || recheckPosted ||
        (store.Changes() == watchSeen && std::chrono::steady_clock::now() < watchUntil)) {
      continue;
    }
    recheckPosted = true;
    parkedOn.load()->Post(Rechecked, this, 0, &recheckArea);
  }
}

void Node::Rechecked(void* arg, int) {
  Node& node = *static_cast<Node*>(arg);
  {
    std::lock_guard lock(node.watchMutex);
    node.recheckPosted = false;
  }
  node.Recheck();
}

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

  const std::vector<int> programs(node.record.programs().begin(), node.record.programs().end());
  const int port =
      RpcThr::InitializeIndex(kServerIndex, {.processName = name.c_str(),
                                             .port = static_cast<uint16_t>(node.record.port()),
                                             .rdmaPort = rdmaPort,
                                             .clusterName = node.cluster.name().c_str(),
                                             .progIds = programs,
                                             // The reply buffers are used again at once.
                                             .forceDisableVmSplice = true,
                                             .myHostId = node.record.id()});
  if (port < 0) throw std::system_error(-port, std::generic_category(), name + " cannot listen");
  // The RDMA listener has the port now, if it could start.
  rdma.held.reset();

  Worker::Start(node);
  const auto listening = static_cast<uint16_t>(port);
  // A supervisor that has gone takes its nodes along.
  [[maybe_unused]] const ssize_t written = write(readyFd, &listening, sizeof(listening));
  while (true) pause();
}

}  // namespace vekt::fs::minicluster
