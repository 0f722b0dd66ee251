// Log-compaction events, recorded by the master of the stream table's container.
#include <cerrno>

#include "client/vek_client.h"
#include "cluster/call/call.h"
#include "cluster/call/proc.h"
#include "proto/runnelserver.pb.h"
#include "stream/service/stream_service.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Sends one log-compaction event about a stream and hands the outcome back as an errno-style code.
// AddLogCompactionEvent packs its arguments into this op and gives it to the client's call loop,
// which gets the destination from Target and the message body from Fill. The result then picks a
// trace by its value and is returned unchanged.
struct LogCompactionEventOp {
  using Request = LogCompactionEventRequest;
  using Reply = LogCompactionEventResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = {kStreamProgram, LogCompactionEventProc, "LogCompactionEventProc"};
  static constexpr bool kCheckServerAlive = false;

  Fid stream;
  CompactionConfig config;
  // Borrowed from the caller and read by Fill, so it must stay valid until Run returns.
  const StringRef* topicName;
  int32_t topicUniq;

  Fid Target() const { return stream; }
  void Fill(Request& request) const {
    stream.CopyTo(request.mutable_streamfid());
    LogCompactionEventMsgVal& event = *request.mutable_eventmsgval();
    event.set_compactionconfig(config);
    // Name and uniq are set together or not at all: with a null name the event concerns the whole
    // stream and topicUniq is ignored, whatever its value.
    if (topicName != nullptr) {
      event.set_topicname(topicName->data(), topicName->size());
      event.set_topicuniq(topicUniq);
    }
  }
  bool EndsAt(int status) const { return status == ESTALE || status == ERANGE; }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "LogCompactionEventProc stream %u.%u.%u", VEKT_FID(stream));
  }
};

}  // namespace

int StreamService::AddLogCompactionEvent(const FidMsg& fid, CompactionConfig config,
                                         const StringRef* topicName, int32_t topicUniq) {
  const Fid stream(fid);
  const int err = client_.calls().Run(LogCompactionEventOp{stream, config, topicName, topicUniq});
  // ESTALE ends the call just as ERANGE does, but has no branch here and is traced by the last
  // one.
  if (err == ERANGE) {
    VEKT_TRACE(Client, Debug, "ERANGE in AddLogCompactionEvent  Fid %llu.%llu.%llu",
               VEKT_FID(stream));
  } else if (err == ENOSYS) {
    VEKT_TRACE(Client, Err,
               "AddLogCompactionEvent failed as fsrv.feature.db.streams.v6dot1.support feature "
               "not enabled, enable using 'vektcli cluster feature enable' command and retry ");
  } else if (err != 0) {
    VEKT_TRACE(Client, Debug, "AddLogCompactionEvent failed error = %s, fid %llu.%llu.%llu",
               STRERROR(err), VEKT_FID(stream));
  }
  return err;
}

}  // namespace vekt::fs
