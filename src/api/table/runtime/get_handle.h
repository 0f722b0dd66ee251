// The object behind a get of the C table API: one row, or several rows of one table read with one
// request. Sent from the caller's thread, run on a worker of the normal pool, which reads the rows
// as the connection's user, wraps each in a result handle and calls back once per send. A get of
// one row whose tablet is known holds no worker while it is on the wire: the caller's thread
// starts it (fs::SentGet) on one of the DB work queues, taken in turn, and its reply is handed to
// a worker of the high-priority pool, which wraps it and calls back; one that its reply sends back
// to the blocking read goes on on the normal pool.
//
// The caller's thread owns the handle while no send of it is in flight; during a send, the worker
// does, until it enters the callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "api/table/runtime/op_handle.h"
#include "vekt/table.h"

namespace vekt::fs {
class ApiCommonGet;
class Arena;
class SentGet;
class VektCGet;
}  // namespace vekt::fs

namespace vekt::db {

class VektDBGetHandle final : public VektDBOpHandle {
 public:
  // One row; the key is the caller's, held by pointer.
  VektDBGetHandle(const byte_t* rk, size_t rkLen);
  // `batch_size` rows, row i keyed by rks[i], rkLens[i]; 0 rows is a handle that reads none.
  VektDBGetHandle(const byte_t* const* rks, const size_t* rkLens, uint32_t batch_size);
  // No send may be in flight. Results already handed out stay the caller's and stay readable.
  ~VektDBGetHandle() override;

  // A caller makes a get a row and destroys it in the row's callback, on a worker: its memory goes
  // back to the making thread for the next row, past the allocator.
  static void* operator new(size_t size);
  static void operator delete(void* handle) noexcept;

  bool isMultiGet() const { return vektGet == nullptr; }
  // A single-row get's request.
  fs::VektCGet& request() const { return *vektGet; }
  bool inFlight() const {
    return LoadSlot(getSendCb) != nullptr || LoadSlot(multiGetSendCb) != nullptr;
  }

  // The sends, for a callback the caller checked is set. Every failure before the handle is
  // queued is called back on this thread before they return: EINVAL for a null client, a send
  // still in flight, a multi-row get without rows or a table that cannot be named, and the
  // preparation's errors (prepareForEnqueue), ENOBUFS when the client cannot queue it.
  void send(VektDBClientHandle* client, hb_get_cb cb, void* extra);
  void send(VektDBClientHandle* client, hb_multiget_cb cb, void* extra);

  void doWork() override;
  void Prefetch(bool deep) const override;

  // Exactly one of the two forms is in use.
  fs::VektCGet* vektGet = nullptr;
  std::vector<fs::VektCGet*> vektMultiGets;
  hb_get_cb getSendCb = nullptr;
  hb_multiget_cb multiGetSendCb = nullptr;
  void* userContext = nullptr;

 private:
  std::span<fs::VektCRowConstraint* const> RowConstraints() const {
    if (vektGet != nullptr) return {&singleConstraint_, 1};
    return rowConstraints_;
  }
  const fs::VektCGet& FirstRow() const;
  // Reads the rows, as the thread's user; 0, or the error the send completes with.
  int Read();
  // Sends a single-row get from this thread, false to queue it. The send's launch: the thread acts
  // as the connection's user already, for the send's whole scope.
  bool SendFromHere();
  // The done callback of that send, on a work queue or within it.
  static void Arrived(void* arg, int err);
  // Wraps what the read found in result handles: one, or one slot per row.
  int Wrap(hb_result_t* single, std::vector<hb_result_t>* several);

  // The rows' requests and their constraints, in row order, gathered once: the rows are fixed
  // when the handle is made, and a send or a read then allocates nothing for them. A single
  // row's constraint is kept on its own, and its list of one made by its first blocking read.
  std::vector<fs::ApiCommonGet*> rows_;
  std::vector<fs::VektCRowConstraint*> rowConstraints_;
  fs::VektCRowConstraint* singleConstraint_ = nullptr;
  // What the last read's results point into: held here until the next read or the destroy, and
  // by every result made from it. Its first arena takes the names of the read's families.
  std::shared_ptr<fs::Arena> readMemory_;
  // The single-row get on the wire, and its outcome once arrived; the worker's after that.
  std::unique_ptr<fs::SentGet> sent_;
  int sentErr_ = 0;
};

}  // namespace vekt::db
