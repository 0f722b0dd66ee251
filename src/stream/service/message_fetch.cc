// One message fetch: the rows of every scan response into a buffer of its own.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/iov_array.h"
#include "base/thread_kept.h"
#include "cluster/call/call.h"
#include "cluster/call/call_loop.h"
#include "cluster/call/proc.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "security/payload_cipher.h"
#include "stream/service/stream_service.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Proc kMessageFetchProc = {kStreamProgram, MessageFetchProc, "MessageFetchProc"};

// Where a sealed payload lands before it is opened into the caller's buffers. A fetcher thread
// keeps its own from one fetch to the next, so that each fetch does not fault fresh pages in; one
// grown beyond kKeptBytes is let go once its fetch is done. A fetch made after the thread's is
// gone, from a later thread-local destructor, has one of its own.
class Landing {
 public:
  static constexpr size_t kKeptBytes = size_t{64} << 20;

  // Room for `size` bytes, which are read over, so not cleared first.
  char* Room(size_t size) {
    if (size > capacity_) {
      bytes_.reset();
      bytes_.reset(new char[size]);
      capacity_ = size;
    }
    return bytes_.get();
  }

  void Done() {
    if (capacity_ <= kKeptBytes) return;
    bytes_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
};

// Appends a buffer for one response's rows. The caller frees each fetch's buffers, so they are
// fresh every time, and faulting a large one in a small page at a time costs more than receiving
// its bytes: it asks for huge pages where the system grants them on request.
void AddResponseBuffer(IovArray& iovArray, int size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  iovArray.AddIov(size);
  if (size < 2 * static_cast<int64_t>(kHugePage)) return;
  const auto begin = reinterpret_cast<uintptr_t>(iovArray.iov(iovArray.niovs() - 1)->iov_base);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + static_cast<uintptr_t>(size)) & ~(kHugePage - 1);
  // Advice only: without it the buffer is as good, if slower to fill.
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Filled on the RPC thread, once the reply message is decoded, and read by the caller after the
// call returns.
struct FetchBuffers {
  const MessageFetchResponse* resp;
  IovArray* iovArray;
  Landing* landing;  // the caller's thread's
  bool called = false;
  bool mismatch = false;   // the data does not have the size the rows declare
  int64_t plainTotal = 0;  // the sum of the per-response buffers
  bool sealed = false;
  iovec single{};  // the whole payload when it comes sealed

  void Land(size_t size) { single = {landing->Room(size), size}; }
};

// The rows' declared sizes, summed without overflow; -1 past what one reply can carry.
int64_t ResponseSize(const ScanResponse& response) {
  int64_t size = 0;
  for (const ScanRow& row : response.rows()) {
    size += row.keylength();
    for (const FamilyValueIndex& value : row.values()) size += value.length();
    if (size > PayloadCipher::kMaxPlaintextSize) return -1;
  }
  return size;
}

void SetupMessageFetchIovCB(void* cbarg, int moreToRead, bool /*hasRdmaPayload*/, int* niovs,
                            iovec** iovp) {
  auto& fetch = *static_cast<FetchBuffers*>(cbarg);
  fetch.called = true;
  VEKT_TRACE(Client, Debug, "Number of responses %d", fetch.resp->responses_size());
  std::vector<int> sizes;
  for (int i = 0; i < fetch.resp->responses_size(); ++i) {
    const ScanResponse& response = fetch.resp->responses(i);
    VEKT_TRACE(Client, Debug, "Number of messages %d for response %d", response.rows_size(), i);
    const int64_t size = ResponseSize(response);
    if (size < 0 || fetch.plainTotal + size > PayloadCipher::kMaxPlaintextSize) {
      fetch.mismatch = true;
      break;
    }
    if (size != 0) sizes.push_back(static_cast<int>(size));
    fetch.plainTotal += size;
  }
  const bool sealed = fetch.resp->has_msgfetchkey();
  const int64_t expected = sealed
                               ? PayloadCipher::GetEncryptedSize(static_cast<int>(fetch.plainTotal))
                               : fetch.plainTotal;
  if (fetch.mismatch || expected != moreToRead) {
    // No room at all: the RPC layer refuses the data (EPROTO), and nothing of a reply that does
    // not add up reaches the caller's buffers or makes us allocate what the server asks for.
    fetch.mismatch = true;
    *iovp = nullptr;
    *niovs = 0;
    return;
  }
  for (int size : sizes) AddResponseBuffer(*fetch.iovArray, size);
  if (sealed) {
    fetch.sealed = expected > 0;
    fetch.Land(static_cast<size_t>(expected));
    *iovp = &fetch.single;
    *niovs = expected > 0 ? 1 : 0;
  } else {
    *iovp = fetch.iovArray->iovs();
    *niovs = fetch.iovArray->niovs();
  }
  VEKT_TRACE(Client, Debug, "Number of iovs added %d", *niovs);
}

// When the reply carried no data the callback never ran: the rows must then declare none.
bool DeclaresData(const MessageFetchResponse& resp) {
  for (const ScanResponse& response : resp.responses()) {
    if (ResponseSize(response) != 0) return true;
  }
  return false;
}

}  // namespace

int StreamService::RunnelMessageFetchRPC(RpcBinding* binding, MessageFetchRequest* req,
                                         MessageFetchResponse* resp, IovArray* iovArray) {
  VEKT_TRACE(Client, Debug, "-- Enter RunnelMessageFetchRPC -- server %p",
             static_cast<void*>(binding));
  if (binding == nullptr) {
    VEKT_TRACE(Client, Err, "MessageFetch failed as null binding passed");
    return EINVAL;
  }
  const ThreadKept<Landing>::Use landing;
  FetchBuffers fetch{.resp = resp, .iovArray = iovArray, .landing = &*landing};
  SendOptions send;
  send.encryptProtobuf = true;
  send.iovSetupCB = &SetupMessageFetchIovCB;
  send.iovSetupCBArg = &fetch;
  TryTimer timer;
  timer.Start();
  const CallTry attempt{.binding = binding, .proc = kMessageFetchProc};
  int err = CallLoop::Transmit(attempt, req, resp, send);
  if (err == 0) err = resp->status();
  if (err == 0) {
    if (const int64_t millis = timer.SlowMillis(); millis >= 0) {
      if (req->requests_size() > 0) {
        VEKT_TRACE(Client, Err,
                   "MessageFetchRPC to  server %s binding %p for tablet %u.%u.%u took %ld ms",
                   binding->GetPeerSockAddr(), static_cast<void*>(binding),
                   VEKT_FID(req->requests(0).tablet()), millis);
      } else {
        VEKT_TRACE(Client, Err,
                   "MessageFetchRPC to  server %s binding %p for unspecified tablettook %ld ms",
                   binding->GetPeerSockAddr(), static_cast<void*>(binding), millis);
      }
    }
    if (fetch.called ? fetch.mismatch : DeclaresData(*resp)) {
      VEKT_TRACE(Client, Err,
                 "RunnelMessageFetchRPC: reply data does not match its rows (%lld declared) for "
                 "binding %p",
                 static_cast<long long>(fetch.plainTotal), static_cast<void*>(binding));
      err = EPROTO;
    } else if (fetch.sealed) {
      int decryptedLen = 0;
      err = PayloadCipher::Decrypt(&resp->msgfetchkey(), &fetch.single, 1, iovArray->iovs(),
                                   iovArray->niovs(), &decryptedLen);
      if (err != 0) {
        VEKT_TRACE(Client, Err,
                   "RunnelMessageFetchRPC: Decryption failed with error %lld; iovec length %lld, "
                   "buffer length %lld, returned length %d for binding %p",
                   static_cast<long long>(err), static_cast<long long>(fetch.single.iov_len),
                   static_cast<long long>(fetch.plainTotal), decryptedLen,
                   static_cast<void*>(binding));
      } else if (decryptedLen != fetch.plainTotal) {
        VEKT_TRACE(Client, Err,
                   "DBScanRPC: Decryption returned unexpected length; expected %d, received %d "
                   "for binding %p",
                   static_cast<int>(fetch.plainTotal), decryptedLen, static_cast<void*>(binding));
        err = EINVAL;
      }
    }
  }
  fetch.landing->Done();
  VEKT_TRACE(Client, Debug,
             "-- Exit RunnelMessageFetchRPC to server %s -- error=%s(%d) for binding %p",
             binding->GetPeerSockAddr(), STRERROR(err), err, static_cast<void*>(binding));
  return err;
}

}  // namespace vekt::fs
