// The handles that an embedding server holds, so that a 0, a stray value or a closed handle is
// refused rather than followed. A handle's value is the address of the object behind it; that of
// an open file also carries a generation in the bits that no such address uses, so that it names
// no later file at that address for the next 2^21 opens.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "file/handle/stream_core.h"

namespace vekt::fs {

class InodePlus;
class RpcBinding;
class VekClient;

// A use of an open file, taken while its handle was live. A close takes the handle away first and
// begins only once the last use taken before that has ended, so the stream outlives the use.
// Movable; may end on any thread.
class StreamUse {
 public:
  struct Live;  // What the registry keeps for a handle; the registry's own.

  StreamUse() = default;

  explicit operator bool() const { return stream_ != nullptr; }
  InodePlus* get() const { return stream_; }
  InodePlus* operator->() const { return stream_; }
  // False once the stream's close has begun or its inode is invalid: then only the use itself,
  // and nothing else of the stream, may be kept.
  bool allowed() const { return operation_.has_value() && bool(*operation_); }
  // Another use of the same stream, for work that outlives this one. Empty from an empty one.
  StreamUse Share() const;

 private:
  friend class EmbedHandles;
  // Counts the use, but only Check() lets it test true.
  explicit StreamUse(std::shared_ptr<Live> live);
  void Check();

  std::shared_ptr<Live> live_;  // Ends after the operation, and may then start the close.
  InodePlus* stream_ = nullptr;
  std::optional<StreamCore::Operation> operation_;
};

// Thread-safe.
class EmbedHandles {
 public:
  EmbedHandles() = delete;

  // Clients are never forgotten: the interface has no release.
  static void AddClient(VekClient* client);
  static VekClient* Client(uint64_t fs);

  // A new handle for the stream, never that of a stream closed before.
  static uint64_t AddStream(InodePlus* stream);
  // A use of the stream of a live handle; empty for any other value.
  static StreamUse UseStream(uint64_t fh);
  // Runs `visit(arg, stream)` on a live handle's stream without taking a use, under the lock that
  // a close takes to remove the handle: the stream stays open meanwhile, so `visit` must neither
  // block nor call back. False, and nothing run, for any other value.
  static bool VisitStream(uint64_t fh, void (*visit)(void* arg, const InodePlus& stream),
                          void* arg);
  // The stream, which is no longer a handle; null if it was none.
  static InodePlus* TakeStream(uint64_t fh);
  // Takes the handle away and runs `close` once no use of it remains: at once on this thread, or
  // on the thread whose use ends last. It must not block. False, and nothing run, if `fh` is no
  // handle.
  static bool CloseWhenUnused(uint64_t fh, std::function<void(InodePlus*)> close);
  // Makes a handle that TakeStream took a handle again.
  static void RestoreStream(uint64_t fh, InodePlus* stream);

  // Bindings to peers are shared and live as long as the process, like clients.
  static void AddBinding(RpcBinding* binding);
  // The binding that a call arrived on, whose connections were those of `epoch`: a binding for as
  // long as it keeps that epoch, that is until those connections have closed. RPC thread.
  static void AddCallBinding(RpcBinding* binding, uint32_t epoch);
  // A binding of AddBinding, or of AddCallBinding still of its epoch; null for any other value.
  static RpcBinding* Binding(uint64_t binding);
};

}  // namespace vekt::fs
