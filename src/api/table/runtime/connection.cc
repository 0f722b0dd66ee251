#include "api/table/runtime/connection.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "api/table/runtime/admin.h"
#include "api/table/runtime/client.h"
#include "api/table/runtime/cluster_table.h"
#include "base/clock.h"
#include "base/coarse_clock.h"
#include "base/fork_safe_mutex.h"
#include "base/time_keeper.h"
#include "client/client_config.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "dispatch/thread_pool.h"
#include "file/inode/inode.h"
#include "table/putbuf/table_puts.h"
#include "table/tablet/table_state.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::db {
namespace {

using fs::STRERROR;

// How long a thread waits for another's open of the same table.
std::chrono::seconds OpenWait() {
  const int threshold = fs::getTableOpenThresholdSec();
  return std::chrono::seconds(threshold < 0 ? 0 : threshold <= 29 ? threshold : 30);
}

// A thread's stock: a refill adds kStockBatch holds, and the stock keeps kStockFloor at least, so
// that the entry's count stays at two or more and a refill may take no lock.
constexpr int64_t kStockFloor = 2;
constexpr int64_t kStockBatch = 64;

// Guards every stock's connection and every connection's list of stocks. Taken before a
// connection's lock. A forked child gets it back unlocked: the lists of its parent's connections
// are copies, and their stocks of other threads are left alone there (see ThreadStock).
constinit fs::ForkSafeMutex g_stocksMutex;

// Whether the thread has made its stock: a child's fork handler forgets only one made, as making
// one registers its end with the C library, under a lock of its own.
constinit thread_local bool t_stockMade = false;

// The thread's stock while it lives: a send reaches it in one look-up of the thread's storage,
// where the stock's own would also look up whether it was made.
constinit thread_local VektDBConnectionHandle::ThreadStock* t_liveStock = nullptr;

// Forks that this process descends from, under g_stocksMutex: a stock filled in an earlier one is
// a thread of an ancestor's, or the forking thread's own, forgotten.
constinit uint32_t g_forks = 0;

}  // namespace

// The holds a thread keeps on the table it sent a mutation to last. Only its thread reads or
// changes it without g_stocksMutex, and only while it has claimed it, `conn` set to null from the
// connection it is sending through. Others claim it the same way, under that lock: a connection's
// flusher takes back only a stock of an expired entry that it could claim, and a connection that
// ends waits out a send that has claimed one, which gives it back within a few loads and takes
// no lock meanwhile, before it empties the stock.
//
// A forked child runs on a copy of the forking thread, whose stock holds entries of its parent's
// connections: it forgets the stock, so that its exit gives nothing back to a connection it does
// not own, and takes none of the locks that another of its parent's threads may have held at the
// fork.
struct VektDBConnectionHandle::ThreadStock {
  ThreadStock() {
    t_stockMade = true;
    t_liveStock = this;
  }
  ~ThreadStock() {
    t_liveStock = nullptr;
    LetGo(*this);
  }
  void ForgetInChild() {
    conn.store(nullptr, std::memory_order_relaxed);
    filledFor = nullptr;
    entry = nullptr;
    holds = 0;
    last = nullptr;
  }

  std::atomic<VektDBConnectionHandle*> conn{nullptr};  // Null: no stock.
  VektDBTableInode* entry = nullptr;
  int64_t holds = 0;
  uint32_t forks = 0;  // g_forks when it was filled.
  // The connection it was filled for, until it is emptied, under g_stocksMutex. A forked child's
  // copy of a connection's list may still name the forking thread's stock after the child filled
  // it again for another connection, or emptied it.
  VektDBConnectionHandle* filledFor = nullptr;
  // The entry the thread's last send took without the stock: compared, never read. Only a
  // thread that sends to one table twice in a row takes a stock, so that one sending to two
  // tables, or through two connections, in turn does not give one back and take one each send.
  const VektDBTableInode* last = nullptr;
};

namespace {
thread_local VektDBConnectionHandle::ThreadStock t_stock;
}  // namespace

constinit fs::IntrusiveList<VektDBConnectionHandle, &VektDBConnectionHandle::liveLink_>
    VektDBConnectionHandle::live_;

// The child runs alone here, and the stocks' lists of its parent's connections are not its own
// to read. Another of the parent's threads may have held a connection's lock at the fork, and a
// flusher queued before it never runs in the child: ending the connection would wait for both.
const int VektDBConnectionHandle::forkHandled_ = pthread_atfork(nullptr, nullptr, [] {
  ++g_forks;
  if (t_stockMade) t_stock.ForgetInChild();
  for (VektDBConnectionHandle& conn : live_) {
    new (&conn.connMutex_) std::mutex;
    new (&conn.connCV_) std::condition_variable;
    conn.numFlushers_.store(0, std::memory_order_relaxed);
  }
});

void VektDBInodeFlusherHandle::doWork() {
  if (!vdbConn->isShuttingDown()) {
    std::vector<ClosingTable> tables = vdbConn->getOverflowInodes();
    // A close sends the table's put buffers and waits for their replies: the handles that this
    // worker took with this one go to other workers meanwhile, rather than wait behind it.
    if (!tables.empty()) fs::VektThreadPool::LetOthersTakeTheRest();
    while (!tables.empty()) {
      ClosingTable table = std::move(tables.back());
      tables.pop_back();
      VEKT_TRACE(LibHdfsApi, Debug, "InodeFlusher: Closing Inode %s", table.inode->name());
      vdbConn->closeVektDBTableInode(std::move(table));
    }
  }
  vdbConn->removeFlusher();  // The connection may be gone once this returns.
}

VektDBConnectionHandle::VektDBConnectionHandle(fs::VekClient* client,
                                               std::unique_ptr<VektCUserInfo> userInfo)
    : VektDBHandle(CONNECTION), vekClient_(client), userInfo_(std::move(userInfo)) {
  // Every hit and release reads the time; the clock thread makes that a load. Without it readers
  // keep to the system clock.
  (void)fs::TimeKeeper::Start();
  const std::lock_guard stocks(g_stocksMutex);
  live_.PushBack(this);
}

VektDBConnectionHandle::~VektDBConnectionHandle() {
  VEKT_TRACE(LibHdfsApi, Debug, "Destroying VektDBConnectionHandle");
  DetachStocks();  // Without a shutdown, none of its threads may keep its entries.
  const std::lock_guard stocks(g_stocksMutex);
  live_.Remove(this);
}

VektDBClientHandle* VektDBConnectionHandle::getClientHandle() {
  auto* client = new VektDBClientHandle(this);
  const std::lock_guard lock(connMutex_);
  ++numClients_;
  return client;
}

void VektDBConnectionHandle::removeClientHandle() {
  const std::lock_guard lock(connMutex_);
  --numClients_;
}

VektDBAdminHandle* VektDBConnectionHandle::getAdminHandle() {
  auto* admin = new VektDBAdminHandle(this);
  const std::lock_guard lock(connMutex_);
  ++numAdmins_;
  return admin;
}

void VektDBConnectionHandle::removeAdminHandle() {
  const std::lock_guard lock(connMutex_);
  --numAdmins_;
}

uint32_t VektDBConnectionHandle::numClientsForTest() {
  const std::lock_guard lock(connMutex_);
  return numClients_;
}

uint32_t VektDBConnectionHandle::numAdminsForTest() {
  const std::lock_guard lock(connMutex_);
  return numAdmins_;
}

std::pair<int64_t, VektDBTableInode::State> VektDBConnectionHandle::EntryForTest(
    std::string_view path) {
  const std::lock_guard lock(connMutex_);
  const VektDBTableInode* entry = vektTableCache_.Find(path);
  if (entry == nullptr) return {-1, VektDBTableInode::STATE_EXPIRED};
  return {entry->getRef(), entry->getState()};
}

bool VektDBConnectionHandle::CheckCacheForTest(std::string* why) {
  const std::lock_guard lock(connMutex_);
  return vektTableCache_.CheckForTest(why);
}

int VektDBConnectionHandle::SetThreadUser(fs::VekClient* through) const {
  fs::VekClient* const client = vekClient();
  if (client == nullptr) return ESHUTDOWN;
  return fs::apiCommonSetThreadUser(through != nullptr ? *through : *client, userInfo_.get());
}

bool VektDBConnectionHandle::isShuttingDown() {
  const std::lock_guard lock(connMutex_);
  return inShutDown_;
}

void VektDBConnectionHandle::removeFlusher() {
  // Told under the lock: once it is released, shutdown may delete the connection.
  const std::lock_guard lock(connMutex_);
  --numFlushers_;
  connCV_.notify_all();
}

void VektDBConnectionHandle::enqueueFlushLocked(bool needed) {
  if (numFlushers_ != 0 || !needed) return;
  numFlushers_ = 1;
  if (!fs::VektThreadPool::EnqueueHandle(&inodeFlusherHandle_, /*failIfQueueFull=*/true)) {
    numFlushers_ = 0;  // The next open tries again.
  }
}

void VektDBConnectionHandle::incRef(VektDBTableInode* entry) {
  // Without the lock when another holds it too, as a hit does.
  for (int64_t count = entry->refCount_.load(std::memory_order_relaxed); count >= 2;) {
    if (entry->refCount_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return;
  }
  const std::lock_guard lock(connMutex_);
  (void)entry->AddHoldLocked(1);
}

std::string_view VektDBConnectionHandle::KeyOf(std::string_view path) const {
  if (!path.starts_with(kClusterPrefix)) return path;
  fs::VekClient* const own = vekClient();
  const std::optional<ClusterTable> split = SplitClusterTable(path);
  if (own == nullptr || !split || split->cluster != own->clusterName()) return path;
  return split->path.empty() ? std::string_view("/") : split->path;
}

int VektDBConnectionHandle::ClientOf(std::string_view path, fs::VekClient* own,
                                     fs::VekClient** client, std::string_view* inCluster) {
  *client = own;
  *inCluster = path;
  if (!path.starts_with(kClusterPrefix)) return 0;
  const std::optional<ClusterTable> split = SplitClusterTable(path);
  if (!split) return ENOENT;
  *inCluster = split->path;
  if (split->cluster == own->clusterName()) return 0;
  return ClientOfCluster(split->cluster, client);
}

int VektDBConnectionHandle::getVektTableInode(std::string_view path, VektDBTableInode** out) {
  path = KeyOf(path);
  int err = 0;
  fs::InodeRef failed;  // Let go of outside the lock.
  const uint64_t now = fs::CoarseMonotonicMillis();
  VektDBTableInode* misheld = nullptr;
  // A hit needs the lock only to queue the flusher, and the traces of a lookup are written there.
  if (!VEKT_TRACE_ON(LibHdfsApi, Debug)) {
    VektDBTableInode* const hit = vektTableCache_.TryHoldHit(path, now, &misheld);
    if (hit != nullptr && (numFlushers_.load(std::memory_order_relaxed) != 0 ||
                           !vektTableCache_.shouldCleanupExcessInodes())) {
      *out = hit;
      return 0;
    }
    if (hit != nullptr) misheld = hit;  // Given back under the lock, which queues the flusher.
  }
  std::unique_lock lock(connMutex_);
  if (misheld != nullptr) vektTableCache_.dropMisheld(misheld, now);
  // A send that races shutdown (a misuse) finds the cache emptied: an entry made now would open a
  // table that nothing closes, through a client that shutdown is about to let go of.
  if (inShutDown_) {
    *out = nullptr;
    return ESHUTDOWN;
  }
  // Taken under the lock before shutdown's mark, the client is the registry's for the open.
  fs::VekClient* const own = vekClient_.load(std::memory_order_relaxed);
  VektDBTableInode* const entry = vektTableCache_.getVektTableInode(path, now);
  *out = entry;
  // A hit is held already; anything else is resolved, and maybe opened by this thread.
  if (entry->state_ != VektDBTableInode::STATE_VALID &&
      resolveNodeStateLocked(entry, path, out, err, lock)) {
    lock.unlock();
    VEKT_TRACE(LibHdfsApi, Debug, "getVektTableInode: Opening table %s", path);
    const uint64_t begun = fs::TablePuts::StampOpen();
    fs::VekClient* client = nullptr;
    std::string_view inCluster;
    fs::InodeRef inode;
    err = ClientOf(path, own, &client, &inCluster);
    // Another cluster is opened as the user that its own client acts as for the connection.
    std::optional<fs::ScopedUser> asThere;
    if (err == 0 && client != own) {
      asThere.emplace();
      err = SetThreadUser(client);
    }
    // "/vekt/CLUSTER" alone is that cluster's root, which is no table.
    if (err == 0) {
      inode = client->tableOpener().OpenTable(inCluster.empty() ? "/" : inCluster, nullptr, &err);
    }
    asThere.reset();
    // A table found gone from its path by a stale answer that the path names still takes its
    // rows again, if the path was resolved after it was forgotten.
    if (err == 0 && inode) {
      if (auto* puts = client->TableStateOf(*inode).puts().get<fs::TablePuts>()) {
        puts->OpenedAgain(begun);
      }
    }
    lock.lock();
    if (err == 0 && inode) {
      vektTableCache_.populateVektTableInode(entry, client, std::move(inode),
                                             path.size() - inCluster.size());
    } else {
      failed = std::move(inode);
      if (err == 0) err = EIO;
      VEKT_TRACE(LibHdfsApi, Err, "Could not open table %s. err = %s(%lld)", path, STRERROR(err),
                 err);
      --entry->refCount_;
      entry->state_ = VektDBTableInode::STATE_ERROR;
      handleOpenTableFailureLocked(entry);
      *out = nullptr;
    }
  }
  enqueueFlushLocked(vektTableCache_.shouldCleanupExcessInodes());
  lock.unlock();
  return err;
}

int VektDBConnectionHandle::HoldForSend(std::string_view path, VektDBTableInode** out) {
  path = KeyOf(path);
  // Traced lookups take the lock, as a hit would.
  if (VEKT_TRACE_ON(LibHdfsApi, Debug)) return getVektTableInode(path, out);
  ThreadStock* const live = t_liveStock;
  ThreadStock& stock = live != nullptr ? *live : t_stock;
  // Claimed while it is used, so that the flusher, which takes back the stocks of expired
  // tables, leaves it alone meanwhile.
  VektDBConnectionHandle* mine = this;
  if (stock.conn.load(std::memory_order_relaxed) == this &&
      stock.conn.compare_exchange_strong(mine, nullptr, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    VektDBTableInode* const entry = stock.entry;
    // Held by the stock, the entry is neither let go nor renamed; expired, it stays expired.
    const bool live =
        entry->state_.load(std::memory_order_acquire) == VektDBTableInode::STATE_VALID &&
        entry->expireTime_.load(std::memory_order_relaxed) >= fs::CoarseMonotonicMillis() &&
        entry->name_ == path;
    if (live) {
      if (stock.holds == kStockFloor) {
        entry->refCount_.fetch_add(kStockBatch, std::memory_order_acq_rel);
        stock.holds += kStockBatch;
      }
      --stock.holds;
    }
    stock.conn.store(this, std::memory_order_release);
    if (live) {
      // As a hit, it queues the flusher when the cache wants it, and keeps its stock: letting it
      // go and taking it again would take both locks twice more on every send while the cache
      // wants the flusher, as it does for as long as anything holds an expired table.
      if (numFlushers_.load(std::memory_order_relaxed) == 0 &&
          vektTableCache_.shouldCleanupExcessInodes()) {
        const std::lock_guard lock(connMutex_);
        enqueueFlushLocked(vektTableCache_.shouldCleanupExcessInodes());
      }
      *out = entry;
      return 0;
    }
  }
  LetGo(stock);
  if (const int err = getVektTableInode(path, out); err != 0) return err;
  if (std::exchange(stock.last, *out) == *out) Restock(stock, *out);
  return 0;
}

void VektDBConnectionHandle::LetGoThreadStock() {
  if (t_stock.conn.load(std::memory_order_relaxed) == this) LetGo(t_stock);
}

void VektDBConnectionHandle::LetGo(ThreadStock& stock) {
  if (stock.conn.load(std::memory_order_relaxed) == nullptr) return;
  const std::lock_guard stocks(g_stocksMutex);
  VektDBConnectionHandle* const conn = stock.conn.load(std::memory_order_relaxed);
  if (conn == nullptr) return;  // Its connection shut down meanwhile and took the holds back.
  std::erase(conn->stocks_, &stock);
  const std::lock_guard lock(conn->connMutex_);
  conn->EmptyStockLocked(stock, fs::CoarseMonotonicMillis());
  // The stock may have been the last holder of an expired table, which the flusher closes.
  conn->enqueueFlushLocked(conn->vektTableCache_.shouldCleanupExcessInodes());
}

void VektDBConnectionHandle::EmptyStockLocked(ThreadStock& stock, uint64_t now) {
  vektTableCache_.releaseVektTableInode(stock.entry, now, stock.holds);
  stock.conn.store(nullptr, std::memory_order_relaxed);
  stock.filledFor = nullptr;
  stock.entry = nullptr;
  stock.holds = 0;
}

void VektDBConnectionHandle::Restock(ThreadStock& stock, VektDBTableInode* entry) {
  const std::lock_guard stocks(g_stocksMutex);
  {
    const std::lock_guard lock(connMutex_);
    // Held already, the entry is on the held list; an expired one is not worth a stock.
    if (inShutDown_ || entry->state_ != VektDBTableInode::STATE_VALID) return;
    (void)entry->AddHoldLocked(kStockFloor + kStockBatch);
  }
  stocks_.push_back(&stock);
  stock.entry = entry;
  stock.holds = kStockFloor + kStockBatch;
  stock.forks = g_forks;
  stock.filledFor = this;
  stock.conn.store(this, std::memory_order_relaxed);
}

void VektDBConnectionHandle::TakeBackExpiredStocks() {
  const std::lock_guard stocks(g_stocksMutex);
  if (stocks_.empty()) return;
  const std::lock_guard lock(connMutex_);
  const uint64_t now = fs::CoarseMonotonicMillis();
  std::erase_if(stocks_, [&](ThreadStock* stock) {
    if (stock->filledFor != this) return true;  // A forked child's copy, since filled elsewhere.
    // A stock's entry changes only under the stocks' lock.
    if (stock->entry->state_ != VektDBTableInode::STATE_EXPIRED) return false;
    // Its thread, in the middle of a send, finds the entry expired itself.
    VektDBConnectionHandle* mine = this;
    if (!stock->conn.compare_exchange_strong(mine, nullptr, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      return false;
    }
    EmptyStockLocked(*stock, now);
    return true;
  });
}

void VektDBConnectionHandle::DetachStocks() {
  const std::lock_guard stocks(g_stocksMutex);
  if (stocks_.empty()) return;
  const std::lock_guard lock(connMutex_);
  DetachStocksLocked();
}

void VektDBConnectionHandle::DetachStocksLocked() {
  const uint64_t now = fs::CoarseMonotonicMillis();
  for (ThreadStock* stock : stocks_) {
    // A forked child ending its parent's connection: the stock's thread, and its holds, are the
    // parent's, and a send of it that was using the stock at the fork never gives it back here;
    // or the stock is the forking thread's, filled again since for another connection, or emptied.
    if (stock->forks != g_forks || stock->filledFor != this) continue;
    // Sent through while the connection ends (a misuse), a stock left to its send would get this
    // connection back once emptied, and give holds to it when its thread ends, after it is gone.
    for (VektDBConnectionHandle* mine = this; !stock->conn.compare_exchange_weak(
             mine, nullptr, std::memory_order_acquire, std::memory_order_relaxed);
         mine = this) {
      std::this_thread::yield();
    }
    EmptyStockLocked(*stock, now);
  }
  stocks_.clear();
}

bool VektDBConnectionHandle::resolveNodeStateLocked(VektDBTableInode* entry, std::string_view path,
                                                    VektDBTableInode** out, int& err,
                                                    std::unique_lock<std::mutex>& lock) {
  bool waited = false;
  for (;;) {
    switch (entry->state_) {
      case VektDBTableInode::STATE_INIT:
        entry->state_ = VektDBTableInode::STATE_OPENING;
        ++entry->refCount_;
        return true;
      case VektDBTableInode::STATE_OPENING:
        // A waiter holds the entry, so that a failing opener knows it is still wanted.
        if (!waited) ++entry->refCount_;
        if (!waitForTableOpenLocked(entry, lock)) {
          --entry->refCount_;
          *out = nullptr;
          err = ETIMEDOUT;
          VEKT_TRACE(LibHdfsApi, Err,
                     "resolveNodeStateLocked: timed out waiting for OpenTable RPC for table %s",
                     path);
          return false;
        }
        waited = true;
        break;
      case VektDBTableInode::STATE_ERROR:
        // The last opener failed: this thread opens next, with the hold it took to wait, if any.
        if (!waited) ++entry->refCount_;
        entry->state_ = VektDBTableInode::STATE_OPENING;
        return true;
      case VektDBTableInode::STATE_VALID:
      case VektDBTableInode::STATE_EXPIRED:
        return false;
    }
  }
}

bool VektDBConnectionHandle::waitForTableOpenLocked(VektDBTableInode* entry,
                                                    std::unique_lock<std::mutex>& lock) {
  const bool ended = fs::WaitFor(entry->openCond_, lock, OpenWait(), [entry] {
    return entry->state_ != VektDBTableInode::STATE_OPENING;
  });
  if (!ended)
    VEKT_TRACE(LibHdfsApi, Err, "waitForTableOpenLocked: timed out waiting for OpenTable");
  return ended;
}

void VektDBConnectionHandle::handleOpenTableFailureLocked(VektDBTableInode* entry) {
  if (entry->refCount_ > 0) {
    entry->openCond_.notify_one();  // That waiter opens next.
  } else {
    vektTableCache_.removePlaceholder(entry);
  }
}

void VektDBConnectionHandle::releaseVektTableInode(VektDBTableInode* entry, int64_t holds) {
  if (entry == nullptr || holds == 0) return;
  const uint64_t now = fs::CoarseMonotonicMillis();
  if (!VEKT_TRACE_ON(LibHdfsApi, Debug) && VektDBTableCache::TryRelease(entry, now, holds)) {
    return;
  }
  const std::lock_guard lock(connMutex_);
  vektTableCache_.releaseVektTableInode(entry, now, holds);
}

void VektDBConnectionHandle::expireInode(VektDBTableInode* entry) {
  const std::lock_guard lock(connMutex_);
  vektTableCache_.expireInode(entry);
}

void VektDBConnectionHandle::expireTable(std::string_view path) {
  path = KeyOf(path);
  const std::lock_guard lock(connMutex_);
  vektTableCache_.expireTable(path);
}

std::vector<ClosingTable> VektDBConnectionHandle::getOverflowInodes() {
  // A thread that sends no more would keep an expired table open for as long as it lives.
  TakeBackExpiredStocks();
  const std::lock_guard lock(connMutex_);
  return vektTableCache_.getOverflowInodes();
}

template <typename Use>
int VektDBConnectionHandle::WithTable(std::string_view path, Use use) {
  VektDBTableInode* entry = nullptr;
  if (const int err = getVektTableInode(path, &entry); err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Unable to open table %s: %s(%lld)", path, STRERROR(err), err);
    return err;
  }
  use(entry->client()->TableStateOf(*entry->getInode()));
  releaseVektTableInode(entry);
  return 0;
}

int VektDBConnectionHandle::isOLT(std::string_view path, bool* out) {
  return WithTable(path, [&](fs::TableState& table) {
    VEKT_TRACE(LibHdfsApi, Debug, "At open table %s: schemaLoaded %d isOLT  %d ", path,
               table.schemaLoaded(), table.isOLT());
    *out = table.isOLT();
  });
}

int VektDBConnectionHandle::isTableEnabled(std::string_view path, bool* out) {
  return WithTable(path, [&](fs::TableState& table) { *out = table.enabled(); });
}

int VektDBConnectionHandle::setTableEnabled(std::string_view path, bool enabled) {
  return WithTable(path, [&](fs::TableState& table) { table.setEnabled(enabled); });
}

template <typename Use>
void VektDBConnectionHandle::ForEachTableInUse(Use use) {
  std::vector<VektDBTableInode*> inUse;
  {
    const std::lock_guard lock(connMutex_);
    // An expired table still held is in use too: a buffered put of it keeps its hold until the
    // put has been sent, and nothing else would send it before the buffers' own timer.
    for (VektDBTableInode* list :
         {vektTableCache_.getRefedList(), vektTableCache_.getExpiredList()}) {
      for (VektDBTableInode* entry = list; entry != nullptr; entry = entry->next_) {
        if (entry->refCount_ == 0) continue;  // Its close sends what it has.
        ++entry->refCount_;
        inUse.push_back(entry);
      }
    }
  }
  for (VektDBTableInode* entry : inUse) {
    use(entry->client()->TableStateOf(*entry->getInode()));
    releaseVektTableInode(entry);
  }
}

void VektDBConnectionHandle::flushInodes() {
  ForEachTableInUse([](fs::TableState& table) { (void)table.FlushPutBuffers(); });
}

void VektDBConnectionHandle::sendPutBuffers() {
  ForEachTableInUse([](fs::TableState& table) {
    if (auto* puts = table.puts().get<fs::TablePuts>()) puts->SendPutBuffers();
  });
}

void VektDBConnectionHandle::closeVektDBTableInode(ClosingTable table) {
  const std::string name = table.inode->name();
  class fs::FileSync& sync = *table.client;  // Not the enumerator.
  if (const int err = sync.Close(std::move(table.inode), true); err != 0) {
    VEKT_TRACE(LibHdfsApi, Err, "Error while closing inode for table %s: %s(%d)", name,
               STRERROR(err), err);
  }
}

void VektDBConnectionHandle::shutdown() {
  std::vector<ClosingTable> closing;
  {
    // Marked under both locks as the stocks go: a restock, which looks at the mark under both,
    // comes before and is taken back here, or after and is refused. Marked after the stocks went,
    // a send's restock between the two would keep holds on an entry that the cache's shutdown
    // frees. The stocks' lock is not kept over the wait for the flusher, which takes it.
    std::unique_lock stocks(g_stocksMutex);
    std::unique_lock lock(connMutex_);
    inShutDown_ = true;
    DetachStocksLocked();
    stocks.unlock();
    if (numClients_ != 0) {
      VEKT_TRACE(LibHdfsApi, Warn, "There are still %d outstanding clients for this connection",
                 numClients_);
      numClients_ = 0;
    }
    if (numAdmins_ != 0) {
      VEKT_TRACE(LibHdfsApi, Warn, "There are still %d outstanding admins for this connection",
                 numAdmins_);
      numAdmins_ = 0;
    }
    // Taken out under the lock, closed outside it: a close blocks on the cluster.
    closing = vektTableCache_.shutdown();
    connCV_.wait(lock, [this] { return numFlushers_ == 0; });
  }
  for (ClosingTable& table : closing) closeVektDBTableInode(std::move(table));
  vekClient_.store(nullptr, std::memory_order_release);
}

}  // namespace vekt::db
