/*
 * Moves file data between a client's memory and pages of one region registered with the RDMA
 * hooks. Until Register has mapped that region, Take finds no room and a transfer with data ends
 * in ENOMEM. A request is turned into a list of remote pieces; RdmaTransfer lays matching local
 * pieces end to end in the room it takes and goes through both lists in batches, each completion
 * starting the next. A fetch copies the room into the caller's string last, a store fills it
 * first, and the pages go back before the caller's callback runs.
 */
#include "minicluster/node/rdma_data.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "minicluster/model/file_data.h"
#include "proto/fileserver.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/binding/binding_instance.h"
#include "rpc/rdma_hooks.h"
#include "rpc/server/call_context.h"

namespace vekt::fs::minicluster {
namespace {

// Enough for several of the largest transfers a client makes at once; what does not fit waits
// for no one: it goes by socket.
constexpr size_t kPages = 4096;
constexpr size_t kMaxTransfer = 64 << 20;
// The transport takes at most 81 pieces in one request.
constexpr size_t kBatch = 64;

// Page i is the kBlockSize bytes at base + i * kBlockSize. A null `base` means that nothing is
// registered yet, and a set one makes Register return early.
struct Registered {
  std::mutex mutex;
  char* base = nullptr;
  std::vector<bool> used = std::vector<bool>(kPages);  // Per page, guarded by `mutex`.
};

Registered& Memory() {
  static auto* memory = new Registered();  // Registered for the life of the process.
  return *memory;
}

// Rounds up: no page for 0 bytes, one for kBlockSize, two for kBlockSize + 1.
size_t PagesFor(size_t length) { return (length + kBlockSize - 1) / kBlockSize; }

template <typename Request>
bool Parse(std::string_view bytes, Request& request) {
  return request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

void RdmaBuffers::Register(int iid) {
  Registered& memory = Memory();
  if (g_RdmaHelper->RegisterMemoryFunc == nullptr || memory.base != nullptr) return;
  void* base = mmap(nullptr, kPages * kBlockSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;
  memory.base = static_cast<char*>(base);
  g_RdmaHelper->RegisterMemoryFunc(iid, base, kPages * kBlockSize);
}

std::span<char> RdmaBuffers::Take(size_t length) {
  Registered& memory = Memory();
  const size_t wanted = PagesFor(length);
  std::lock_guard lock(memory.mutex);
  if (memory.base == nullptr || wanted == 0 || wanted > kPages) return {};
  // First fit. A used page rules out every run that covers it, so the search resumes just behind
  // it: with 3 pages wanted at 0 and page 1 used, it next tries pages 2 to 4.
  for (size_t first = 0; first + wanted <= kPages;) {
    const auto end = memory.used.begin() + static_cast<ptrdiff_t>(first + wanted);
    const auto taken = std::find(memory.used.begin() + static_cast<ptrdiff_t>(first), end, true);
    if (taken == end) {
      std::fill(end - static_cast<ptrdiff_t>(wanted), end, true);
      return {memory.base + first * kBlockSize, length};
    }
    first = static_cast<size_t>(taken - memory.used.begin()) + 1;
  }
  return {};
}

// Needs the span just as Take returned it: the page count is worked out again from its size, so a
// shortened span would leave pages marked as used.
void RdmaBuffers::Give(std::span<char> room) {
  if (room.empty()) return;
  Registered& memory = Memory();
  const size_t first = static_cast<size_t>(room.data() - memory.base) / kBlockSize;
  std::lock_guard lock(memory.mutex);
  std::fill_n(memory.used.begin() + static_cast<ptrdiff_t>(first), PagesFor(room.size()), false);
}

bool OffersRdmaWrite(int program, int procedure, const RpcCallContext& context) {
  return program == FileServerProgramId &&
         (procedure == FileWriteProc || procedure == FileWriteMCProc) &&
         context.hdr.hasrdmapayload() && context.dataLen == 0;
}

RemotePieces WritePieces(std::string_view bytes) {
  WriteFileRequest request;
  RemotePieces remote;
  if (!Parse(bytes, request) || !request.has_rdmabaseaddr()) {
    remote.refusal = EINVAL;
    return remote;
  }
  for (const WriteRequestBlockInfo& block : request.blockinfo()) {
    for (const ShmIovec& piece : block.shmiov()) {
      // The piece is checked first, which keeps the sum after it from wrapping around.
      if (piece.len() > kBlockSize || remote.length + piece.len() > kMaxTransfer) {
        remote.refusal = EINVAL;
        return remote;
      }
      if (piece.len() == 0) continue;
      remote.pieces.push_back(
          {reinterpret_cast<void*>(request.rdmabaseaddr() + piece.base()), piece.len()});
      remote.length += piece.len();
    }
  }
  return remote;
}

bool OffersRdmaRead(int program, int procedure, std::string_view bytes) {
  if (program != FileServerProgramId || (procedure != FileReadProc && procedure != FileReadMCProc))
    return false;
  ReadFileRequest request;
  // A request that does not parse counts as no offer here, whereas WritePieces refuses it.
  return Parse(bytes, request) && request.has_rdmabaseaddr() && request.isremote();
}

RemotePieces ReadPieces(std::string_view requestBytes, std::string_view replyBytes,
                        size_t dataLength) {
  ReadFileRequest request;
  ReadFileResponse reply;
  RemotePieces remote;
  if (!Parse(requestBytes, request) || !Parse(replyBytes, reply) || reply.status() != 0 ||
      reply.has_datakey()) {
    return remote;
  }
  for (int i = 0; i < reply.blockinfo_size(); i++) {
    const uint32_t length = reply.blockinfo(i).length();
    if (i >= request.shmindex_size() || request.shmindex(i) < 0 || length > kBlockSize) {
      remote.refusal = EINVAL;
      remote.pieces.clear();
      return remote;
    }
    // Widened before multiplying, so a large index cannot overflow 32 bits. Index 3 gives the base
    // plus 3 * kBlockSize, however short the blocks before it are.
    const uint64_t page = request.rdmabaseaddr() + uint64_t(request.shmindex(i)) * kBlockSize;
    remote.pieces.push_back({reinterpret_cast<void*>(page), length});
    remote.length += length;
  }
  // The blocks lie behind the reply end to end, so they must add up to what it carries.
  if (remote.length != dataLength) {
    remote.refusal = EIO;
    remote.pieces.clear();
  }
  return remote;
}

void RdmaTransfer::Fetch(RpcBinding* binding, RpcCallContext* context, RpcWorkArea* wa,
                         RemotePieces pieces, std::string* bytes, CallbackFunc* done, void* arg) {
  fetching_ = true;
  binding_ = binding;
  context_ = context;
  wa_ = wa;
  remote_ = std::move(pieces);
  bytes_ = bytes;
  done_ = done;
  arg_ = arg;
  next_ = 0;
  // With nothing to read, `done` runs before Fetch returns and `bytes` ends up empty.
  if (remote_.length == 0) return Finish(0);
  room_ = RdmaBuffers::Take(remote_.length);
  if (room_.empty()) return Finish(ENOMEM);
  local_.clear();
  size_t offset = 0;
  // Local piece i has the length of remote piece i, so one index serves both lists. Lengths of 100
  // and 50 start at offsets 0 and 100.
  for (const iovec& piece : remote_.pieces) {
    local_.push_back({room_.data() + offset, piece.iov_len});
    offset += piece.iov_len;
  }
  Next(this, 0);
}

void RdmaTransfer::Store(RpcBinding* binding, RemotePieces pieces, std::string_view bytes,
                         CallbackFunc* done, void* arg) {
  fetching_ = false;
  binding_ = binding;
  remote_ = std::move(pieces);
  done_ = done;
  arg_ = arg;
  next_ = 0;
  room_ = RdmaBuffers::Take(bytes.size());
  if (room_.empty() || bytes.size() != remote_.length) return Finish(ENOMEM);
  // Copied before Store returns, so the caller's bytes need not outlive the call.
  std::memcpy(room_.data(), bytes.data(), bytes.size());
  local_.clear();
  size_t offset = 0;
  for (const iovec& piece : remote_.pieces) {
    local_.push_back({room_.data() + offset, piece.iov_len});
    offset += piece.iov_len;
  }
  // The hooks end on the queue they were called from, which must be the RPC thread's.
  binding->instance().Post(Next, this, 0, &start_);
}

// Both the first step and the completion of each batch. With 150 pieces it asks for 64, 64 and 22,
// and the fourth call finishes; an error ends the transfer without starting another batch.
void RdmaTransfer::Next(void* arg, int err) {
  auto& self = *static_cast<RdmaTransfer*>(arg);
  if (err != 0 || self.next_ == self.remote_.pieces.size()) return self.Finish(err);
  const size_t first = self.next_;
  const size_t count = std::min(kBatch, self.remote_.pieces.size() - first);
  // Advanced before the batch is handed over, so its completion finds the next piece whenever it
  // comes.
  self.next_ += count;
  iovec* local = self.local_.data() + first;
  iovec* remote = self.remote_.pieces.data() + first;
  const int n = static_cast<int>(count);
  if (self.fetching_) {
    return self.binding_->GetData(self.context_, n, local, n, remote, Next, arg, self.wa_);
  }
  if (g_RdmaHelper->RdmaWriteFunc == nullptr) return self.Finish(EOPNOTSUPP);
  g_RdmaHelper->RdmaWriteFunc(self.binding_, n, local, remote, Next, arg);
}

void RdmaTransfer::Finish(int err) {
  // Must come before Release, after which another transfer may take these pages. On an error the
  // caller's string is left as it was.
  if (err == 0 && fetching_) bytes_->assign(room_.data(), room_.size());
  Release();
  // Nothing of this object is touched once `done` is running, so the callback may start another
  // transfer on it or destroy it.
  CallbackFunc* done = done_;
  done_ = nullptr;
  done(arg_, err);
}

void RdmaTransfer::Release() {
  RdmaBuffers::Give(room_);
  // Emptied so that a second call, as from the destructor, cannot free pages that another transfer
  // has taken since.
  room_ = {};
}

}  // namespace vekt::fs::minicluster
