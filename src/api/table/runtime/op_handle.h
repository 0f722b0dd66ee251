// The base of the operations sent through a client of the C table API (gets, mutations, scanners):
// the table each one holds while it is in flight, its preparation on the sending thread, the one
// retry after a stale table, and the send that gets and mutations share.
//
// A handle is used by one thread at a time: the sender's until it is queued, then the worker's
// that runs it. A prepared handle holds exactly one hold on its table until it completes.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/table/runtime/acting_user.h"
#include "api/table/runtime/ended_mutations.h"
#include "api/table/runtime/handle.h"
#include "dispatch/dispatch_wa.h"

namespace vekt::fs {
class Inode;
class VekClient;
class VektCRowConstraint;
}  // namespace vekt::fs

namespace vekt::db {

class VektDBConnectionHandle;
class VektDBTableInode;

class VektDBOpHandle : public VektDBHandle {
 public:
  explicit VektDBOpHandle(VDB_OPERATION_TYPE t) : VektDBHandle(OP), opType(t) {}
  // The table must have been given back.
  ~VektDBOpHandle() override = default;

  // As the connection's user, which the calling thread gets back afterwards: maps `tableName`
  // to its path, takes a hold on the open table, gives every family of the constraints its id
  // and orders families and cells for the encoders (for a mutation, with each qualifier's run
  // marked). Null constraints are skipped. A name that was never set has a null data(). On 0 the
  // hold is in vdbInode; on an error nothing new is held and vdbInode is as it was. Errors: -13 for
  // a user the process may not act for, EINVAL for a name that maps to no table, the open's, ENOENT
  // for a family the table lacks. `vdbClient` must be set.
  [[nodiscard]] int prepareForEnqueue(std::string_view tableName,
                                      std::span<fs::VektCRowConstraint* const> rcs,
                                      bool isMutation);

  // After a run met a stale table: drops it from the connection's cache, and the path's cached
  // lookup, so that the next open of the path finds the table that is there now. The handle keeps
  // its hold on the old table. Returns the path.
  std::string ForgetStaleTable();

  // After a run met a stale table: drops it from the connection's cache and prepares the handle
  // again against a fresh open of the same path, one begun after the path was forgotten. 0: it
  // holds the new table and has given the old one back; otherwise it still holds the old one. On a
  // worker thread only.
  [[nodiscard]] int prepareAgain(std::span<fs::VektCRowConstraint* const> rcs, bool isMutation);

  // prepareAgain, then queues the handle on the normal pool, waiting for room. 0: queued, and the
  // caller must not touch the handle again. Otherwise nothing is queued.
  [[nodiscard]] int reenqueueHandle(std::span<fs::VektCRowConstraint* const> rcs, bool isMutation);

  // The one retry of a handle's life: when `*err` is ESTALE and the retry is unused, uses it.
  // True when the handle is queued again (leave it alone); else `*err` is the outcome, the
  // re-queue's error when that failed.
  [[nodiscard]] bool retryIfStale(int* err, std::span<fs::VektCRowConstraint* const> rcs,
                                  bool isMutation);
  // Takes that retry for a stale `err`, if it is still unused, and says so: true when taken.
  [[nodiscard]] bool UseStaleRetry(int err, bool isMutation);

  // What the sends of gets, multi-row gets and mutations share, once the caller has checked its
  // callback, client and handle and claimed the handle's callback slot (ClaimSlot): prepares the
  // handle against `tableName`, has `store` record the rest of the send, then queues the handle
  // through `client`. 0: queued; a worker may already be running it. Otherwise the error for the
  // callback, which the caller calls on this thread: nothing is held or queued, and `unclaim`
  // has given the slot back, last.
  //
  // With `launch`, called once the rest is recorded, as the connection's user: true when it has
  // sent the handle itself, as an operation that holds no worker while in flight does (see
  // countLaunched), and the handle is then not queued.
  template <typename Store, typename Unclaim>
  [[nodiscard]] int send(VektDBClientHandle* client, std::string_view tableName,
                         std::span<fs::VektCRowConstraint* const> rcs, bool isMutation, Store store,
                         Unclaim unclaim) {
    return send(client, tableName, rcs, isMutation, store, unclaim, [] { return false; });
  }
  template <typename Store, typename Unclaim, typename Launch>
  [[nodiscard]] int send(VektDBClientHandle* client, std::string_view tableName,
                         std::span<fs::VektCRowConstraint* const> rcs, bool isMutation, Store store,
                         Unclaim unclaim, Launch launch) {
    vdbClient = client;
    // One scope as the connection's user for the preparation and the launch, which would each set
    // it otherwise; the thread has its own user back before the caller calls back a failure.
    const ActingUser as(connection());
    if (const int err = as.err() != 0
                            ? RefusedUser(as.err())
                            : prepareAsUser(tableName, rcs, isMutation, /*fromStock=*/isMutation);
        err != 0) {
      LogPrepareFailure(tableName, err, isMutation);
      unclaim();
      return err;
    }
    store();
    if (launch()) return 0;
    if (!Enqueue(isMutation)) {
      ReleaseTable();
      unclaim();
      return ENOBUFS;
    }
    return 0;
  }

  // Ends one send: gives the table back unless told to keep it (`Table::kKeep`, a scanner's
  // between batches), takes the callback out of `field`, calls it with `args` and then tells the
  // client, from locals: once the slot is clear a send may prepare the handle again, and the
  // callback may send it again or destroy it. A callback that is already gone (null) is skipped,
  // the client told all the same. A mutation that completes on a pool worker may leave its count
  // to go in with those of the other mutations of the worker's run (ended_mutations.h).
  enum class Table { kRelease, kKeep };
  template <typename Callback, typename... Args>
  void complete(Callback& field, Table table, Args... args) {
    VektDBClientHandle* const client = vdbClient;
    const bool isMutation = opType == MUTATION;
    const uint64_t seq = isMutation ? sequenceNumber : UINT64_MAX;
    if (isMutation) {
      if (table == Table::kRelease && vdbInode != nullptr) ReleaseTable();
      const EndingMutation ending(client, seq);
      const Callback cb = TakeSlot(field);
      if (cb != nullptr) cb(args...);
      return;
    }
    if (table == Table::kRelease && vdbInode != nullptr) ReleaseTable();
    const Callback cb = std::atomic_ref(field).exchange(nullptr);
    if (cb != nullptr) cb(args...);
    NoteCompleted(client, isMutation, seq);
  }

  // A callback slot is the handle's claim to one send in flight. A send takes it before it
  // touches the handle, and of senders that race only one gets it; false, with the slot left
  // alone, while another send holds it. Given back by complete() or by the send's failure.
  template <typename Callback>
  static bool ClaimSlot(Callback& slot, Callback cb) {
    Callback none = nullptr;
    return std::atomic_ref(slot).compare_exchange_strong(none, cb);
  }
  template <typename Callback>
  static Callback LoadSlot(const Callback& slot) {
    return std::atomic_ref(const_cast<Callback&>(slot)).load();
  }
  template <typename Callback>
  static void ClearSlot(Callback& slot) {
    std::atomic_ref(slot).store(nullptr);
  }
  // A mutation's completion's take of its callback. Its claimed slot is cleared only by the send's
  // one completion, or by the send that failed before anything could complete it, so the take
  // needs no exchange, only the order: a send that claims the slot afterwards sees what the
  // completion wrote before it. A locked instruction here would wait for the completion's stores
  // to lines that other threads wrote last.
  template <typename Callback>
  static Callback TakeSlot(Callback& slot) {
    const Callback cb = std::atomic_ref(slot).load(std::memory_order_acquire);
    if (cb != nullptr) std::atomic_ref(slot).store(nullptr, std::memory_order_release);
    return cb;
  }

  // The connection that the handle's client belongs to.
  VektDBConnectionHandle& connection() const;
  // The file client of the held table's cluster, which need not be the connection's.
  fs::VekClient& fileClient() const;
  // The same, or null while no table is held: what a scope acting as the connection's user passes.
  fs::VekClient* TableClient() const;
  // The held table's inode.
  fs::Inode& inode() const;

  // Counts a get that its launch sends without the pool, as a queued one is counted, before
  // anything of it can complete.
  void countLaunched();

  // Gives the held table back; vdbInode is null afterwards.
  void ReleaseTable();

  const VDB_OPERATION_TYPE opType;
  VektDBTableInode* vdbInode = nullptr;
  // 1 once the retry after a stale table is used; never reset.
  int32_t retryCount = 0;
  fs::GlobalDispatchWA globWA;  // For a scanner's steps on its dispatch queue.
  int32_t myQid = 0;            // That queue; 0 until its first step.

 private:
  // prepareForEnqueue on a thread that acts as the connection's user already; with `fromStock`,
  // the hold comes from the thread's own stock (VektDBConnectionHandle::HoldForSend).
  [[nodiscard]] int prepareAsUser(std::string_view tableName,
                                  std::span<fs::VektCRowConstraint* const> rcs, bool isMutation,
                                  bool fromStock = false);
  // Traces a user that the thread could not act for; returns `err`.
  static int RefusedUser(int err);
  bool Enqueue(bool isMutation);
  static void NoteCompleted(VektDBClientHandle* client, bool isMutation, uint64_t seq);
  static void LogPrepareFailure(std::string_view tableName, int err, bool isMutation);
};

// Gives every family of `rc` its id in the table's schema, refreshed once for a name it lacks.
// On an error (ENOENT for a name not even a fresh schema has) the families before the failing one
// keep their ids.
[[nodiscard]] int populate_family_ids(fs::VekClient& client, fs::Inode& inode,
                                      fs::VektCRowConstraint& rc);

}  // namespace vekt::db
