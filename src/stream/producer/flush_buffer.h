// One flush of a partition's send buffer: a run of batches that leaves as one put request to the
// stream's table, each batch one message row. A write-queue flusher opens the stream, lays the
// rows out once and sends them, resending as the tablet moves, splits or asks for a pause, then
// calls every record back and hands the buffer back to its send buffer (Free). The last run of a
// blocking flush is started by the flushing thread instead (StartPut), which sends its put without
// waiting for the reply; the reply, read on the RPC thread, queues the buffer to a flusher, which
// takes the answer (resending as for any run), calls back and hands back.
//
// The first row's status decides for the whole put: ERANGE looks the tablet up again and resends
// at once, EAGAIN pauses 100 ms more each time up to 1 s and resends, for as long as it takes; a
// tablet that is gone (ESTALE) is looked up again, and a put whose tablet comes back unchanged
// fails. A stream whose table was made again under its path fails ESTALE without a put.
//
// A numbered run (an idempotent producer's) is also sent again after a transient failure of the
// put or of what comes before it, and after ESTALE from a tablet that comes back unchanged, as
// long as it takes; one that fails for good marks its numbers
// lost (ProducerInfo::LoseFrom), and a run that the servers hold back behind a lost number fails
// EKEYEXPIRED.
//
// Once the producer's close has run out of time (SendBufferOwner::giveUpAtMicros) a run is not
// sent again, nor sent at all if it has not been, and fails ETIMEDOUT.
#pragma once

#include <sys/uio.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/arena.h"
#include "cluster/fid.h"
#include "file/writeback/write_buffer.h"
#include "table/tablet/tablet_entry.h"

namespace vekt::fs {

class PartitionSendBuffer;
class ProducerInfo;
class ProducerRecordBatch;
class PutRequest;
class PutResponse;
class PutTry;
class RunnelStreamInfo;

class RunnelFlushBuffer final : public WriteBuffer {
 public:
  // `err` set: the flush fails with it, and sends nothing.
  RunnelFlushBuffer(PartitionSendBuffer* sendBuf, ProducerRecordBatch* head,
                    ProducerRecordBatch* end, int numBatches, uint32_t flushSize, int err);
  ~RunnelFlushBuffer() override;

  int FlushWrite(JNIEnv_** env) override;
  void Free(JNIEnv_* env) override;
  // On a thread that may block and waits for the run anyway (a blocking flush's): opens the
  // stream, lays the rows out and sends the put, as the producer's user, without waiting for its
  // reply. True: the buffer is the reply's, which queues it on the write queue, and the caller must
  // not touch it again. False: the outcome came without a reply to wait for (a failure before the
  // put, or no server cached for the tablet, when the put is made here and waited for); the caller
  // queues the buffer, whose flusher only calls back and hands back.
  [[nodiscard]] bool StartPut();

  int err() const { return err_; }
  uint32_t size() const { return size_; }

  RunnelFlushBuffer* next_ = nullptr;  // older, in the send buffer's list of flushes in use
  RunnelFlushBuffer* prev_ = nullptr;  // newer

 private:
  friend class PartitionSendBuffer;

  // Opens the stream and finds the tablet: the flush's outcome so far. A numbered run tries
  // again after a transient failure.
  int Init();
  int OpenTablet();
  int PreparePut();
  // The put and its resends; the flush's outcome. With `answered`, the first put has been made
  // already, with that result, and its reply is in putResp_.
  int Send(std::optional<int> answered = std::nullopt);
  // Init, the stream's check and PreparePut; 0 when the put is ready to go.
  int Prepare();
  // Prepare and Send, as the producer's user; the flush's outcome.
  int Put();
  // On the flusher, after StartPut's reply: the put's outcome taken, its resends made.
  int TakeAnswer();
  // On the RPC thread that read the reply of StartPut's put.
  static void PutReplied(void* arg, int err);
  int FreeRecordBatches();

  PartitionSendBuffer* const sendBuffer_;
  ProducerRecordBatch* head_;
  ProducerRecordBatch* end_;
  const int64_t firstSeqnum_;  // of the run's first batch, readable after the batches are gone
  int numBatches_;
  const uint32_t size_;
  RunnelStreamInfo* sinfo_ = nullptr;
  int err_;
  std::unique_ptr<PutRequest> putReq_;
  std::unique_ptr<PutResponse> putResp_;
  Arena jsonArena_;
  std::vector<iovec> iovs_;
  int32_t messageFamilyId_ = 0;
  TabletEntry tablet_;
  ProducerInfo* pInfo_ = nullptr;          // one reference, when the batches are numbered
  std::vector<int32_t> completedSeqNums_;  // of the batches freed, for the send buffer's window
  std::optional<int> putDone_;             // the outcome of StartPut when it made the put itself
  std::unique_ptr<PutTry> putTry_;         // StartPut's put, on the wire or answered
};

}  // namespace vekt::fs
