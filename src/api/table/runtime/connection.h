// The object behind a connection of the C table API: the file client of one cluster, the caller
// identity its requests carry, its cache of open tables, and the counts of the clients and admins
// made on it.
//
// Thread-safe. The connection lock guards the counts, the shutdown flag and the whole table cache,
// except the hits and releases that leave an entry held, which take no lock (table_cache.h), and a
// thread's holds taken from its own stock (HoldForSend). Order: the threads' stocks' lock, shared
// by every connection, comes before it; a client lock is never held while it is taken; it may be
// held while queueing on a worker pool. No open, close or put-buffer flush runs under it, nor any
// caller's callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "api/table/runtime/handle.h"
#include "api/table/runtime/table_cache.h"
#include "api/table/runtime/user_info.h"
#include "base/intrusive_list.h"

namespace vekt::fs {
class VekClient;
}

namespace vekt::db {

class VektDBConnectionHandle;

// Closes the tables that the cache wants rid of, on a worker thread. One per connection, inside it;
// at most one is queued or running at a time.
class VektDBInodeFlusherHandle final : public VektDBHandle {
 public:
  explicit VektDBInodeFlusherHandle(VektDBConnectionHandle* conn)
      : VektDBHandle(INODE_FLUSHER), vdbConn(conn) {}
  void doWork() override;

 private:
  VektDBConnectionHandle* const vdbConn;
};

class VektDBConnectionHandle final : public VektDBHandle {
 public:
  // `userInfo` null: the requests go as the file client's default user.
  VektDBConnectionHandle(fs::VekClient* client, std::unique_ptr<VektCUserInfo> userInfo);
  ~VektDBConnectionHandle() override;

  VektDBClientHandle* getClientHandle();
  void removeClientHandle();
  VektDBAdminHandle* getAdminHandle();
  void removeAdminHandle();

  // Makes the calling thread act as the connection's user: call it inside a ScopedUser. 0, or
  // -13 when the process may not act for that user, or ESHUTDOWN once the connection has ended,
  // the thread's user then unchanged. `through` is the client of another cluster that the calls
  // go to, if any: the user is then the one that cluster's client decides on (its ticket's user
  // for a connection without one), as a connection of that cluster would act.
  [[nodiscard]] int SetThreadUser(fs::VekClient* through = nullptr) const;

  // Tables. A successful get hands the caller one hold, which release gives back; incRef adds one
  // to a held entry. A get or incRef of a table that two or more hold, and a release that leaves
  // it held, take no lock unless the flusher is due or tracing is on. Errors: the open's, EIO for
  // an open that gave nothing, ETIMEDOUT when another thread's open outlasted the wait, ESHUTDOWN
  // for a miss once shutdown has begun (a misuse), which opens nothing.
  //
  // A path that names a cluster, "/vekt/CLUSTER/path" (cluster_table.h), is `path` of that
  // cluster, opened, read, written and closed through that cluster's file client (the entry's
  // client()); one that names this connection's own cluster is kept under the path within it, as
  // the same table. ENOENT for a cluster that is not listed, or the error of connecting it.
  [[nodiscard]] int getVektTableInode(std::string_view path, VektDBTableInode** entry);
  // The file client of the cluster that `path` names, and the path there: `own` and `path` itself
  // for a path that names no cluster or `own`'s. 0 or the error of finding the cluster.
  [[nodiscard]] static int ClientOf(std::string_view path, fs::VekClient* own,
                                    fs::VekClient** client, std::string_view* inCluster);
  // The path that the cache keeps `path` under: without the "/vekt/CLUSTER" that names this
  // connection's own cluster. A view into `path`, or "/".
  std::string_view KeyOf(std::string_view path) const;
  // getVektTableInode for a mutation's send. The calling thread keeps a stock of holds of its own
  // on the table it sent to last, once it has sent to it twice in a row, taken many at once, and
  // hands one out while that entry is still the path's valid, unexpired entry of this connection:
  // one load of its state, no write to its count. The thread gives the rest back when it next sends
  // to another table or connection, when it finds the entry expired (a delete, a replaced table,
  // the threshold), when it ends, or when the connection shuts down, whichever comes first. The
  // hold handed out is an ordinary one.
  [[nodiscard]] int HoldForSend(std::string_view path, VektDBTableInode** entry);
  // Gives back the calling thread's stock of holds, if it has one on this connection.
  void LetGoThreadStock();
  // A thread's stock of holds (connection.cc). The connection lists those on it, under a lock
  // that every connection shares and that is taken before any connection's lock.
  struct ThreadStock;
  // Gives back `holds` holds of the caller's.
  void releaseVektTableInode(VektDBTableInode* entry, int64_t holds = 1);
  void incRef(VektDBTableInode* entry);
  void expireInode(VektDBTableInode* entry);
  void expireTable(std::string_view path);
  // For the flusher: the tables to close, once it has taken back the threads' stocks of expired
  // ones (TakeBackExpiredStocks).
  std::vector<ClosingTable> getOverflowInodes();
  // Closes a table the cache gave up, flushing it; a failure is logged. Outside the lock.
  void closeVektDBTableInode(ClosingTable table);

  // Client-side flags of a table, opened if need be. The open's error leaves `*out` untouched.
  [[nodiscard]] int isOLT(std::string_view path, bool* out);
  [[nodiscard]] int isTableEnabled(std::string_view path, bool* out);
  [[nodiscard]] int setTableEnabled(std::string_view path, bool enabled);

  // Sends the put buffers of every table in use, one that expired while held included, and waits
  // for them; failures reach the mutations' own completions.
  void flushInodes();
  // The same without waiting: the buffers go to the flushers and the call returns, for a caller
  // that waits for the rows' completions anyway, on a thread that other completions may need.
  void sendPutBuffers();

  bool isShuttingDown();
  void removeFlusher();
  // Closes every cached table and waits for a queued flusher; the caller then deletes the
  // connection. Clients and admins still counted are only reported.
  void shutdown();

  // Null once shutdown has returned.
  fs::VekClient* vekClient() const { return vekClient_.load(std::memory_order_acquire); }
  // Null for a connection made without a user.
  VektCUserInfo* userInfo() const { return userInfo_.get(); }
  // Frees the identity; after it, the connection acts as the default user.
  void DropUserInfo() { userInfo_.reset(); }

  // For tests of the counts, and of the cache: the holds of the path's entry and its state, or
  // -1 and STATE_EXPIRED for a path without one.
  uint32_t numClientsForTest();
  uint32_t numAdminsForTest();
  std::pair<int64_t, VektDBTableInode::State> EntryForTest(std::string_view path);
  bool CheckCacheForTest(std::string* why);
  // Holds the connection lock for as long as the result lives.
  std::unique_lock<std::mutex> LockForTest() { return std::unique_lock(connMutex_); }

 private:
  bool resolveNodeStateLocked(VektDBTableInode* entry, std::string_view path,
                              VektDBTableInode** out, int& err, std::unique_lock<std::mutex>& lock);
  bool waitForTableOpenLocked(VektDBTableInode* entry, std::unique_lock<std::mutex>& lock);
  void handleOpenTableFailureLocked(VektDBTableInode* entry);
  void enqueueFlushLocked(bool needed);
  static void LetGo(ThreadStock& stock);
  void Restock(ThreadStock& stock, VektDBTableInode* entry);
  // Under both locks: gives the stock's holds back and leaves it empty, on no connection.
  void EmptyStockLocked(ThreadStock& stock, uint64_t now);
  // Takes every thread's stock off the connection, giving its holds back; a stock that a send is
  // using meanwhile is waited for.
  void DetachStocks();
  // DetachStocks under both locks.
  void DetachStocksLocked();
  // Takes back the stocks of expired entries from threads that are not sending meanwhile.
  void TakeBackExpiredStocks();
  // Hands the state of every table in use (flushInodes) to `use`, each held meanwhile.
  template <typename Use>
  void ForEachTableInUse(Use use);
  // Opens the path's table, hands it to `use` and releases it.
  template <typename Use>
  int WithTable(std::string_view path, Use use);

  std::mutex connMutex_;
  std::condition_variable connCV_;  // Told when the flusher ends.
  uint32_t numClients_ = 0;
  uint32_t numAdmins_ = 0;
  std::atomic<uint32_t> numFlushers_ = 0;  // Read without the lock by a hit.
  VektDBTableCache vektTableCache_;
  bool inShutDown_ = false;
  VektDBInodeFlusherHandle inodeFlusherHandle_{this};
  // Shared: the client registry keeps it. Read without a lock by every send; cleared as shutdown
  // ends, which a send misused to race it may meet.
  std::atomic<fs::VekClient*> vekClient_;
  std::unique_ptr<VektCUserInfo> userInfo_;
  std::vector<ThreadStock*> stocks_;  // Under the stocks' shared lock.

  // Every connection of the process, under the stocks' lock. A forked child makes their locks
  // afresh, and forgets their flushers: those wait on a pool whose workers are the parent's.
  fs::ListLink<VektDBConnectionHandle> liveLink_;
  static fs::IntrusiveList<VektDBConnectionHandle, &VektDBConnectionHandle::liveLink_> live_;
  // The registration of the child's handler at fork, at load.
  static const int forkHandled_;
};

}  // namespace vekt::db
