/*
 * Obtains a producer id and its sequence window from the stream's service, and keeps the window's
 * state as numbered sends complete. InitProducerID yields the id and window size that a
 * ProducerInfo is constructed from. Complete then slides the window over finished sequence
 * numbers, while LoseFrom records where loss began. The object is reference counted and deletes
 * itself.
 */
#include "stream/producer/producer_ids.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/check.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/service/stream_service.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {

ProducerInfo::ProducerInfo(int32_t producerID, int32_t windowSize)
    : producerID_(producerID),
      windowSize_(windowSize),
      seqNumState_(static_cast<size_t>(windowSize)) {}

// The caller must already hold a reference: a count of zero means deletion has begun, so the check
// fails.
void ProducerInfo::IncRef() {
  const int32_t before = ref_.fetch_add(1);
  VEKT_CHECK(before > 0);
}

void ProducerInfo::DecRef() {
  const int32_t after = ref_.fetch_sub(1) - 1;
  VEKT_CHECK(after >= 0);
  if (after == 0) delete this;
}

// Completions may arrive out of order, and the return value is how far the low mark moved. With a
// window of 4 and the mark at 0, completing 1 returns 0; completing 0 then returns 2.
int ProducerInfo::Complete(int32_t seq) {
  if (seq == 0) firstPutPending_ = false;
  seqNumState_[static_cast<size_t>(seq % windowSize_)] = true;
  int moved = 0;
  const int32_t limit = windowMinWM_ + windowSize_;
  while (windowMinWM_ < limit && seqNumState_[static_cast<size_t>(windowMinWM_ % windowSize_)]) {
    // Clears the slot for reuse by the sequence one window later.
    seqNumState_[static_cast<size_t>(windowMinWM_ % windowSize_)] = false;
    ++windowMinWM_;
    ++moved;
  }
  return moved;
}

void ProducerInfo::LoseFrom(int32_t seq) {
  int32_t lowest = lostFrom_.load(std::memory_order_relaxed);
  // A failed exchange reloads the current value, so the lowest sequence wins among concurrent
  // callers.
  while (seq < lowest && !lostFrom_.compare_exchange_weak(lowest, seq, std::memory_order_relaxed)) {
  }
  expired_.store(true, std::memory_order_relaxed);
}

int InitProducerID(RunnelClient& client, StringRef streamName, uint32_t* producerID,
                   uint32_t* windowSize) {
  RunnelStreamInfo* sinfo = nullptr;
  int err = client.OpenStream(streamName, true, &sinfo);
  if (err != 0) return err;
  {
    // The request acts for the producer's user; the thread gets its own back afterwards.
    const ClientUserScope user(client);
    VekClient& vek = *sinfo->vekClient();
    TabletEntry meta;
    err = vek.TableStateOf(*sinfo->inode()).GetTabletEntry("", &meta);
    if (err != 0) {
      VEKT_TRACE(StreamsProducer, Err, "GetTabletEntry in InitProducerID failed with error %d",
                 err);
    } else {
      InitPIDRequest req;
      InitPIDResponse resp;
      meta.fid().CopyTo(req.mutable_tabletfid());
      err = StreamService(vek).InitProducerID(*sinfo->inode(), &req, &resp);
      if (err == 0) err = resp.status();
      // Zero would break the modulo in Complete, and larger values do not fit its int32_t.
      if (err == 0 && (resp.windowsize() == 0 || resp.windowsize() > INT32_MAX)) {
        VEKT_TRACE(StreamsProducer, Err, "InitProducerID: window %lu refused",
                   static_cast<unsigned long>(resp.windowsize()));
        err = EPROTO;
      }
      if (err == 0) {
        *producerID = static_cast<uint32_t>(resp.producerid());
        *windowSize =
            std::min<uint32_t>(static_cast<uint32_t>(resp.windowsize()), ProducerInfo::kMaxWindow);
      }
    }
  }
  client.CloseStream(sinfo, err);
  return err;
}

}  // namespace vekt::fs
