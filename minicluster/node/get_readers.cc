// The node's readers: the threads that serve a table's gets that the RPC thread hands them, in
// bursts, and post their replies back to it together (the comment of Node::HandRead says why).
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "minicluster/node/node_parts.h"

namespace vekt::fs::minicluster::node_internal {
namespace {

// Moves what `from` holds to `to`, leaving `from` empty: the shorter list's into the longer, as
// the order of spares does not matter.
template <typename T>
void MoveAll(std::vector<T>& from, std::vector<T>& to) {
  if (to.size() < from.size()) to.swap(from);
  for (T& each : from) to.push_back(std::move(each));
  from.clear();
}

}  // namespace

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
    // The spares change sides: the readers' replies that have gone, while the readers have fewer
    // than the gets that wait, and the arrivals of the gets that they served.
    if (node.readerOutgoing.size() < node.reads.size()) {
      MoveAll(node.outgoingRead, node.readerOutgoing);
    }
    MoveAll(node.readArrivals, node.arrivalsBack);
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

void Node::NextReads(std::vector<std::unique_ptr<Arrival>>& taken,
                     std::vector<std::unique_ptr<Outgoing>>& replies, size_t have) {
  for (std::unique_ptr<Arrival>& arrival : taken) {
    arrival->writtenObject.clear();
    arrival->writtenBlocks = {};
  }
  std::unique_lock lock(readsMutex);
  MoveAll(taken, readArrivals);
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
  for (size_t i = have; i < count && !readerOutgoing.empty(); ++i) {
    replies.push_back(std::move(readerOutgoing.back()));
    readerOutgoing.pop_back();
  }
}

void Worker::ServeTogether(const std::vector<std::unique_ptr<Arrival>>& taken) {
  // One view of the store for all of them, begun after each came: a get sent after a write's reply
  // came sees the write, as it would in a transaction of its own. A view that the store refuses
  // leaves each get to begin its own, and to answer with what went wrong; any other failure of the
  // store ends the node, as a get's own transaction would.
  std::optional<Txn> view;
  try {
    view.emplace(node_.store, Access::kRead);
  } catch (const Refusal&) {
  }
  view_ = view ? &*view : nullptr;
  // A reply for each, but for the one in hand and those left from before or taken with them.
  const size_t have = spareOutgoing_.size() + (outgoing_ ? 1 : 0);
  if (taken.size() > have) node_.TakeOutgoing(taken.size() - have, spareOutgoing_);
  for (const std::unique_ptr<Arrival>& arrival : taken) ServeArrival(*arrival);
  view_ = nullptr;
  // Their replies hold what they read; a view that wrote nothing has nothing to undo.
  try {
    if (view) view->Commit();
  } catch (const Refusal&) {
  }
}

void Worker::StartReader(Node& node, int number) {
  std::thread([&node, number] {
    const std::string name = "reader" + std::to_string(number);
    pthread_setname_np(pthread_self(), name.c_str());
    Worker reader(node, /*onRpcThread=*/false, /*reader=*/true);
    std::vector<std::unique_ptr<Arrival>> taken;
    while (true) {
      node.NextReads(taken, reader.spareOutgoing_,
                     reader.spareOutgoing_.size() + (reader.outgoing_ ? 1 : 0));
      reader.ServeTogether(taken);
      reader.SendReplies();
    }
  }).detach();
}

}  // namespace vekt::fs::minicluster::node_internal
