// The front of the RPC layer: runs the process's RPC servers on threads of their own and lets any
// thread use them.
//
// A process has up to four server indexes. Each has one server thread, which owns the sockets and
// bindings of the index. An operation here posts a step to that thread and then either waits for
// the outcome or returns at once and reports through a callback. A call that finds the server
// thread idle writes its request itself, in that thread's place; the reply still comes through it.
//
//   GetattrRequest request;
//   GetattrResponse reply;
//   int err = RpcThr::SendRequest(binding, FileServerProgramId, GetattrProc, &request, &reply);
//
// Everything is thread-safe. A synchronous operation must not start on the server thread of its
// own binding, which would wait for itself.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/callback.h"
#include "rpc/callbacks.h"

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

class IpAddr;
class RpcBinding;
class RpcCallContext;
class RpcProgram;
struct externalPorts_t;

// Added to a procedure number: the call never times out. The bit is not sent.
inline constexpr uint16_t kRpcNeverTimeOut = 0x8000;

// What a request carries besides its message, and how it completes. The defaults make a
// synchronous call without bulk data. Whatever is pointed to, the iovec arrays included, must stay
// valid and untouched until the call has completed.
struct SendOptions {
  // Sent after the message. Without a message, a single buffer travels as the message.
  std::span<const iovec> requestData = {};
  // Where the bulk data of the reply lands, unless `iovSetupCB` names other buffers. The entry in
  // which the data ends may be shortened to fit.
  std::span<iovec> replyData = {};

  // False lets the message travel in the clear on a secure binding, if the peer agrees.
  bool encryptProtobuf = true;
  // The request's data travels by RDMA; `requestData` is then ignored.
  bool hasRdmaPayload = false;

  // Called before the bulk data of the reply is read. For a file read or a table get it is also
  // called with 0 bytes pending: when the reply has no data, and again after the data was read.
  RpcIovSetupCallback* iovSetupCB = nullptr;
  void* iovSetupCBArg = nullptr;

  // Receives the reply message as bytes; the response message may then be null.
  JavaEnvAllocCallback* envCB = nullptr;
  void* envCBArg = nullptr;

  // Parses the reply message in place of the response's generic parse.
  RpcReplyParseCallback* parseCB = nullptr;
  void* parseCBArg = nullptr;

  // Makes the call asynchronous. Runs exactly once, on the server thread, and must not block.
  CallbackFunc* asyncCB = nullptr;
  void* asyncCBarg = nullptr;

  // An asynchronous call made on its binding's own server thread, from inside the handling of
  // another reply, leaves before that reply's bulk data is read rather than after the thread's
  // turn. Elsewhere, or where the binding cannot start calls in place, it makes no difference.
  bool startAtOnce = false;
};

// What a reply carries besides its message, and how it completes. The defaults wait until the reply
// has been written.
struct ReplyOptions {
  // Sent after the message. Without a message, a single buffer travels as the message.
  std::span<const iovec> data = {};
  // The message turns the call away as busy. Only the statistics care.
  bool replyWithEBusy = false;
  // The reply's data went into the caller's memory by RDMA, not behind the message; the header
  // says so.
  bool hasRdmaPayload = false;

  // At most one of these; it runs on the reply thread with `cbarg` and the outcome of the send.
  // On an index without a reply thread it runs on the server thread, with no JNIEnv.
  JniCallback* jniCB = nullptr;
  CallbackFunc* doneCB = nullptr;
  void* cbarg = nullptr;
};

// How a server index is started. Nothing is kept that it points to, except `ipStatsMem` and `jvm`.
struct RpcStartOptions {
  const char* processName = nullptr;  // Prefix of the thread names; null takes the caller's name.
  uint16_t port = 0;                  // 0 for any free port.
  uint16_t rdmaPort = 0;              // Where RDMA is loaded, its listening port; 0 for none.
  const char* clusterName = nullptr;  // Whose security option the server follows.
  int numThreads = 0;                 // Dispatch threads, which run the programs' handlers.
  std::span<const int> progIds = {};  // Programs served by a fetcher or by the up-call.
  bool populateHostNames = false;
  bool forceDisableVmSplice = false;
  bool isClient = false;              // Reserve one source port for all outgoing connections.
  uint64_t myHostId = 0;              // 0 generates one.
  void* jvm = nullptr;                // The JavaVM that dispatch and reply threads attach to.
  bool enableAsyncSendReply = false;  // Start the reply thread.
  uint8_t* ipStatsMem = nullptr;      // Memory for the per-peer call counters.
  uint32_t ipStatsMemSize = 0;
};

// An incoming call as a fetcher sees it. `msg` is valid until the call is answered.
struct IncomingCall {
  RpcBinding* binding = nullptr;
  RpcCallContext* context = nullptr;
  int programId = 0;
  int procedureId = 0;
  std::span<uint8_t> msg;
};

class RpcThr {
 public:
  using Message = google::protobuf::MessageLite;

  RpcThr() = delete;

  // Starting. An index runs until the process ends; one that failed to start can be tried again.

  // Starts index `serverIdx`. Returns the port it listens on, or a negative errno (-EADDRINUSE for
  // a busy port). An index that already runs is left alone and `options.port` is returned, so 0 is
  // no failure.
  [[nodiscard]] static int InitializeIndex(int serverIdx, const RpcStartOptions& options);

  // Starts the first `numRpcThreads` indexes (at most four), highest first, all with the same
  // options; more than one therefore needs port 0. Returns the first failure, else what
  // InitializeIndex returns for index 0.
  [[nodiscard]] static int Initialize(int numRpcThreads, const RpcStartOptions& options);

  // The number of indexes started.
  static uint16_t numRpcThrServers();

  // Calling.

  // Sends `request` and parses the reply into `response`. Returns 0 or the call's errno; an
  // asynchronous call always returns 0 and reports to its callback. Nothing is retried.
  [[nodiscard]] static int SendRequest(RpcBinding* binding, uint16_t programId,
                                       uint16_t procedureId, const Message* request,
                                       Message* response, const SendOptions& options = {});

  // SendRequest with nothing but a completion.
  static void SendRequestAsync(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                               const Message* request, Message* response, CallbackFunc* asyncCB,
                               void* asyncCBarg);

  // Sends a message that is already serialized, waits, and hands the reply's bytes to `envCB`.
  [[nodiscard]] static int SendJavaRequest(RpcBinding* binding, uint16_t programId,
                                           uint16_t procedureId, std::span<const uint8_t> request,
                                           JavaEnvAllocCallback* envCB, void* envCBArg);

  // Closes the binding's connections and fails its calls; the next call connects again.
  static int CloseBinding(RpcBinding* binding);

  // Serving. Whoever is handed a call owns it, and ends it with one SendReply or RejectCall.

  // Serves `program` on a started index. Its calls go to the up-call if there is one, else to a
  // dispatch thread or to JavaFetchNewCall. The program must live as long as the process.
  static void ExportProgram(RpcProgram* program, int serverIdx = 0);

  // Routes the calls of all exported programs to `fn`. Set before the index starts.
  static void set_upCall(RpcThrUpCallFunc* fn);

  // Waits for the next call on an index that has no dispatch threads.
  static IncomingCall JavaFetchNewCall(int serverIdx);

  // Reads the bulk data that came with a call. After a failure the call is gone: it is neither
  // answered nor rejected.
  [[nodiscard]] static int GetData(RpcBinding* binding, RpcCallContext* context,
                                   std::span<iovec> buffers);

  // Returns the outcome of the send, or 0 at once when `options` names a callback.
  static int SendReply(RpcBinding* binding, RpcCallContext* context, const Message* reply,
                       const ReplyOptions& options = {});

  // Always returns 0.
  static int RejectCall(RpcBinding* binding, RpcCallContext* context);

  // The host as index 0 found it when it started. Until then there is nothing to report.

  // Both return the number of addresses written.
  static int GetLocalIpAddresses(IpAddr* ips, int len);
  static int GetExternalIPAddresses(IpAddr* ips, int len);
  static void GetExternalPorts(externalPorts_t* ports);
  static std::span<const std::string> GetLocalHostnames();

  // Statistics.

  // Starts counting served calls in the ZIVURpcStats block at byte 264 of the memory at `addr`.
  static int InitZIVURpcStats(int64_t addr);

  // Refreshes the pool rows of that block; does nothing before InitZIVURpcStats.
  static void CopyRpcSlabInfo();
};

}  // namespace vekt::fs
