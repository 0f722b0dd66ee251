// A scan's next request sent as soon as the reply before it has been read, while that reply's rows
// are still arriving: the server reads and sends the next batch while the client receives, checks
// and cuts this one.
//
// The next request depends on the reply's message alone (its `nextkey`), not on its rows. So once
// the RPC thread has read the message of a reply that a scanner's fetch made ahead is waiting for,
// and the reply says the scan goes on inside the same tablet, the request that the scanner would
// send next goes out from there, on the same binding. The scanner's next fetch takes its reply only
// if that fetch would have sent the very same request to the very same server, and the reply came
// back whole and sound; anything else, and the reply is dropped unseen and the fetch sends its own
// request as it always did. A fetch that fails after a request went out ahead of it drops that
// request too, and whatever follows from it.
//
// At most two requests are out ahead: the one that the next fetch takes, and the one sent from its
// reply once that fetch waits for it. Implemented in scan_rows.cc. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/callback.h"
#include "cluster/call/async.h"
#include "cluster/fid.h"

namespace vekt::fs {

class ClientCore;
class ScanRequest;
class ScanResponse;
class ScanRowIndex;
struct CallTry;
struct ScanBuffer;

class ScanAhead {
 public:
  ScanAhead();
  ScanAhead(const ScanAhead&) = delete;
  ScanAhead& operator=(const ScanAhead&) = delete;
  // Nothing may be in flight.
  ~ScanAhead();

  // Ready to send again, after Stop; nothing is in flight.
  void Restart();
  // Sends nothing more and drops what was sent. WhenQuiet then tells when nothing is in flight.
  void Stop();
  // Drops every request sent ahead: no fetch takes its reply.
  void Drop();
  // Whether a request sent ahead has not ended yet.
  bool InFlight();
  // Calls `cb(arg, 0)` once nothing is in flight, at once if nothing is. One waiter at a time.
  void WhenQuiet(CallbackFunc* cb, void* arg);

  // The tablet that the scanner's fetch is about to ask, and its end key (empty: the table's end):
  // requests are sent ahead only for keys inside it.
  void SetTablet(Fid tablet, std::string_view endKey);

  // For a fetch about to send `request` (its tablet not yet filled in) to `tablet`: if a request
  // was sent ahead for it, waits for its end, then takes its reply into `reply`, `rows` and
  // `buffer` as DBScanAsync would have left them, and sets `*taken`, when that request is the one
  // this fetch would send, to the server it would go to, and its reply reports success with a
  // sound block. Otherwise drops it and all sent after it, and leaves everything as it was.
  Async Take(ClientCore& core, Fid tablet, ScanRequest* request, ScanResponse* reply,
             ScanRowIndex* rows, ScanBuffer* buffer, bool* taken);

  // On the RPC thread, once the message of the reply to `sent` has been read by `attempt` and the
  // room for its rows set up: sends the request that follows it, if the reply says the scan goes on
  // inside the tablet and the request is wanted. Whether it sent one.
  bool AfterMessage(const ScanRequest& sent, const ScanResponse& reply, const ScanRowIndex& rows,
                    const CallTry& attempt);

  // Requests sent ahead, and those whose replies a fetch took.
  uint32_t sent() const;
  uint32_t taken() const;
  // The capacity of the row buffers of the replies that have come and wait for a fetch.
  size_t heldBytes() const;

 private:
  struct Slot;

  bool Send(Slot* parent, const ScanRequest& sent, const ScanResponse& reply,
            const ScanRowIndex& rows, const CallTry& attempt);
  bool Adopt(Slot& slot, ClientCore& core, Fid tablet, ScanRequest* request, ScanResponse* reply,
             ScanRowIndex* rows, ScanBuffer* buffer);
  void DropLocked();
  bool InFlightLocked() const;
  static void Done(void* arg, int err);
  static void SetupIov(void* arg, int pending, bool hasRdmaPayload, int* niovs,
                       struct iovec** iovp);

  mutable std::mutex mutex_;  // Guards all below and the slots' states.
  std::unique_ptr<Slot> slots_[2];
  Slot* pending_[2] = {};  // The slots whose replies the next fetches are to take, oldest first.
  int numPending_ = 0;
  bool stopped_ = false;
  Fid tablet_;
  std::string tabletEnd_;
  CallbackFunc* quietCB_ = nullptr;
  void* quietArg_ = nullptr;
  uint32_t sent_ = 0;
  uint32_t taken_ = 0;
};

}  // namespace vekt::fs
