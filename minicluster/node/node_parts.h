// What the parts of a node's process share, private to minicluster/node (RunNode, node.h, is its
// face). `Node` owns the node's state: its store and records, the calls that wait for a worker or a
// reader, the writes that wait for their turn at an object, the replies' buffers kept for use
// again, and the message fetches set aside. An `Arrival` is a call with its data and an `Outgoing`
// a reply with its message; both are the node's, lent to whoever serves the call and given back
// once it has. `Worker` serves a call, on a worker's thread, a reader's or the RPC thread.
//
// Which thread calls what: the RPC thread calls the up-call (Node::Arrived), Dispatch and the
// hand-offs (node.cc), HandRead and HandReads (get_readers.cc) and all of the set-aside fetches but
// the watcher's own thread (held_fetches.cc); workers and readers take what is handed to them.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/prefetch.h"
#include "dispatch/dispatch_wa.h"
#include "minicluster/control/channel.h"
#include "minicluster/node/call_kinds.h"
#include "minicluster/node/rdma_data.h"
#include "minicluster/services/program.h"
#include "minicluster/services/tickets.h"
#include "minicluster/store/records.pb.h"
#include "minicluster/store/store.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/front/rpc_thr.h"
#include "rpc/server/call_context.h"

namespace vekt::fs::minicluster::node_internal {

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
  // Made by the RPC thread: given back to its own spares once it has gone.
  bool keptHere = false;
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

  // Ask for the lines that a call's set-up writes first (its call, its data's string, and the
  // refusal with the parking beside it).
  void AskFor() const {
    const auto* const begin = reinterpret_cast<const char*>(this);
    PrefetchForWrite(begin, 128);
    PrefetchForWrite(&refusal);
    PrefetchForWrite(&parking);
  }
};

// Gives a call to whoever is to serve it. On the RPC thread.
void Dispatch(Node& node, std::unique_ptr<Arrival> arrival);

// What the workers of a node share.
struct Node {
  Node(const std::string& directory, const std::string& name);
  std::unique_ptr<Outgoing> TakeOutgoing();
  // The same on the RPC thread, from its own spares while it has any.
  std::unique_ptr<Outgoing> TakeOutgoingHere();
  // Adds `count` to `taken`, under one lock: a reader takes what its gets reply with at once,
  // where a lock taken for each would meet the RPC thread giving them back.
  void TakeOutgoing(size_t count, std::vector<std::unique_ptr<Outgoing>>& taken);

  // On the RPC thread, once a reply has gone. A scan that this thread served has its next fetch
  // read meanwhile, while the client takes in the reply.
  static void ReplySent(void* arg, int);
  // The same for a reader's reply, kept for the readers: a get leaves no scan to read on.
  static void ReadSent(void* arg, int);

  // The RPC thread's up-call, for every call of the programs that the node serves.
  static void Arrived(uint32_t, uint64_t binding, uint64_t context, int program, int procedure,
                      uint8_t* message, int length);

  // Reads the blocks of a write out of the client's memory. On the RPC thread.
  static void Fetch(std::unique_ptr<Arrival> arrival);

  // On the RPC thread. A write whose blocks could not be had is refused as one that this server
  // cannot take by RDMA, and the client sends them by socket.
  static void Fetched(void* arg, int err);

  // On the RPC thread. A read that failed took the call's context along.
  static void DataRead(void* arg, int err);

  void Hand(std::unique_ptr<Arrival> arrival);
  std::unique_ptr<Arrival> NextArrival();
  void GiveBack(std::unique_ptr<Arrival> arrival);
  // The same on the RPC thread, to its own spares.
  void GiveBackHere(std::unique_ptr<Arrival> arrival);

  // Whether a write of an object waits, is to be served by a worker as one of the object's
  // writers (`toWorker`: the worker serves it then), or by whoever serves calls of its kind. The
  // object's writers serve at most kWritersPerObject writes at a time. A write waits while it
  // touches a block of one being served or of one that waits before it, so that writes of the same
  // blocks are served in the order they came and others side by side. On the RPC thread.
  enum class WriteTurn { kWaits, kWriter, kFree };
  WriteTurn TakeWriteTurn(std::unique_ptr<Arrival>& arrival, std::string object,
                          const BlockSpan& blocks, bool toWorker);
  // Ends the turn of a writer of `object` that served `blocks`, and gives back the waiting writes
  // that may now be served, in the order they came.
  std::vector<std::unique_ptr<Arrival>> EndWrite(const std::string& object,
                                                 const BlockSpan& blocks);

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
  // cost the RPC thread more than serving the get itself. A reader serves those it took in one
  // view of the store, begun once it has them (Worker::ServeTogether). The spares change sides
  // under the same lock: the readers' replies, once gone, back to the readers, and the arrivals
  // of the gets that they served to the RPC thread; so neither side takes another lock for a get.
  // HandRead and HandReads on the RPC thread, NextReads on a reader.
  void HandRead(std::unique_ptr<Arrival> arrival);
  static void HandReads(void* arg, int);
  // Gives back the arrivals in `taken`, served, and takes the reader's share of the gets that
  // wait, with spare replies added to `replies` for those beyond the `have` that it holds.
  void NextReads(std::vector<std::unique_ptr<Arrival>>& taken,
                 std::vector<std::unique_ptr<Outgoing>>& replies, size_t have);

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
  std::mutex cutMutex;  // Guards cutEpochs.
  // The epoch that each binding had when a worker last cut it.
  std::map<const RpcBinding*, uint32_t> cutEpochs;
  // The readers, started with the first get. One mostly keeps up with the RPC thread; the second
  // takes a share of a burst of more than kReadsTaken. Each is a processor more that the node
  // uses while gets come.
  static constexpr int kReaders = 2;
  // At most this many gets taken at once, so that the readers share a burst.
  static constexpr size_t kReadsTaken = 32;
  // What follows up to readsMutex is the RPC thread's alone, written for every get, and kept off
  // the lines that the readers write.
  alignas(64) std::vector<std::unique_ptr<Arrival>> readsComing;
  GlobalDispatchWA handReadsArea;  // While HandReads is on its way.
  // The RPC thread's own spares, taken and given back there without a lock: the arrivals of the
  // calls that it served (and those that the readers served, once used up, from arrivalsBack),
  // and the replies that it made, once gone.
  std::vector<std::unique_ptr<Arrival>> arrivalsHere;
  std::vector<std::unique_ptr<Outgoing>> outgoingHere;
  // The readers' spares on the RPC thread's side: the replies that they made, once gone, for
  // HandReads to hand back; the arrivals of the gets that they served, handed over by it.
  std::vector<std::unique_ptr<Outgoing>> outgoingRead;
  std::vector<std::unique_ptr<Arrival>> arrivalsBack;
  alignas(64) std::mutex readsMutex;  // Guards reads, the two lists after it and the counts below.
  std::condition_variable readsWaiting;
  std::deque<std::unique_ptr<Arrival>> reads;
  std::vector<std::unique_ptr<Arrival>> readArrivals;     // Served, for the RPC thread.
  std::vector<std::unique_ptr<Outgoing>> readerOutgoing;  // Spare replies for the readers.
  int readers = 0;                                        // Started.
  int idleReaders = 0;  // Waiting for a get, including those woken that have not yet run.
  int wokenReaders = 0;

  alignas(
      64) std::vector<std::unique_ptr<Arrival>> parked;  // On the RPC thread only, as is the next.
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

// A thread that serves one call at a time. The observer may hold a call for as long as it likes,
// so the last idle worker to take a call starts another.
class Worker {
 public:
  static void Start(Node& node);

  // Whether nothing can hold the call on the RPC thread for long: in a cluster without an
  // observer, from a caller that is let in, and not one that may run long.
  static bool MayServeHere(const Node& node, const IncomingCall& call);
  // The part of it that depends on the cluster and the caller alone, which is all of it for a
  // call that never runs long, as a get.
  static bool MayServeCallerHere(const Node& node, const IncomingCall& call);

  // A reader: serves the gets that the RPC thread hands it, a share of those waiting at a time,
  // for ever.
  static void StartReader(Node& node, int number);

  // Serves a call on the RPC thread, where it came, if it is a call of a file server (or of the
  // table, stream and index services that file servers hold, or a gateway's read) that
  // MayServeHere. Returns whether it
  // did.
  static bool ServeHere(Node& node, Arrival& arrival);

  // A fetch set aside, served again on the RPC thread; by a worker of its own, as the one above
  // may be in the middle of the call whose reply comes after.
  static void ServeParked(Node& node, Arrival& arrival);

 private:
  explicit Worker(Node& node, bool onRpcThread = false, bool reader = false)
      : node_(node), onRpcThread_(onRpcThread), reader_(reader) {}

  [[noreturn]] void Run();

  void ServeArrivalHere(Arrival& arrival);
  void ServeArrival(Arrival& arrival);
  // A reader's gets, taken together.
  void ServeTogether(const std::vector<std::unique_ptr<Arrival>>& taken);
  void Serve();

  // Whether the connection that the call came by is still open: a close of the binding, by this
  // node or by the peer, moves it on from the epoch that the call's frame was taken in. The RPC
  // layer drops the reply of such a call by the same test. It moves the epoch only once it has
  // closed the sockets, and by then the caller may have heard its calls fail: so a binding that
  // this node cuts counts as closed from before it asks for the close.
  bool CallerWaits() const;

  std::shared_ptr<const Ticket> TicketOfCaller() const;

  Verdict Announce(const Invocation& invocation, const Program::Procedure* procedure);

  // The far end of a socket, "address:port"; empty for none.
  static std::string PeerOf(int sock);

  Verdict ShowResult();
  Verdict Consult(const google::protobuf::MessageLite& message);
  void Obey(Verdict& verdict, const Program::Procedure* procedure);

  // For a reply of unknown type: nearly all of them have their status in field 1, as this one has.
  static std::string BareStatus(const Verdict& verdict);

  // Does not wait for the reply to go, which would cost this thread a wake-up per call.
  void Reply();

  // A reader's replies, on their way to the RPC thread.
  struct Replies {
    std::vector<Outgoing*> sent;
    GlobalDispatchWA area;
  };

  void SendReplies();

  // On the RPC thread.
  static void SendPosted(void* arg, int);
  // Ask for the memory that a reply's send reads first, and for the reply's own bytes.
  static void AskFor(const Outgoing& out);
  static void AskForBytes(const Outgoing& out);

  // On the RPC thread, once a read's blocks are in the client's pages; those that could not be
  // put there go behind the reply after all.
  static void Stored(void* arg, int err);

  static void Send(Outgoing* out);

  // Puts the reply's bytes in its message and points at its data, for the binding to send. On
  // the thread that sends it: a reader's reply laid out there would leave the lines that the RPC
  // thread then reads written by the reader.
  static void LayOut(Outgoing& out);

  // Sends a reply laid out, from the RPC thread, which hands it to its binding itself rather than
  // through its own queue, as RpcThr::SendReply does for any thread. `sent` once it has gone.
  static void SendHere(Outgoing* out, CallbackFunc* sent);

  void Reject() { RpcThr::RejectCall(call_.binding, call_.context); }
  void Cut();

  Node& node_;
  const bool onRpcThread_;            // The worker that serves calls where they came.
  const bool reader_;                 // One of the node's readers, which serve its table gets.
  std::unique_ptr<Replies> replies_;  // A reader's, not yet sent.
  UniqueFd observer_;
  IncomingCall call_;
  int refusal_ = 0;             // The call's status, where it is not to be served.
  Parking* parking_ = nullptr;  // Of a message fetch that waits on the RPC thread.
  Txn* view_ = nullptr;         // A reader's, of the gets it took together.
  const Program::Procedure* procedure_ = nullptr;
  std::string data_;                                      // The call's, lent by its arrival.
  std::unique_ptr<Outgoing> outgoing_;                    // What the call in hand replies with.
  std::vector<std::unique_ptr<Outgoing>> spareOutgoing_;  // A reader's, for the gets it took.
};

}  // namespace vekt::fs::minicluster::node_internal
