// The handles that an embedding server holds, so that a 0, a stray value or a closed handle is
// refused rather than followed. A handle's value is the address of the object behind it; that of
// an open file also carries a generation, so that it never names a later file at that address.
#pragma once

#include <cstdint>

namespace vekt::fs {

class InodePlus;
class RpcBinding;
class VekClient;

// Thread-safe.
class EmbedHandles {
 public:
  EmbedHandles() = delete;

  // Clients are never forgotten: the interface has no release.
  static void AddClient(VekClient* client);
  static VekClient* Client(uint64_t fs);

  // A new handle for the stream, never that of a stream closed before.
  static uint64_t AddStream(InodePlus* stream);
  static InodePlus* Stream(uint64_t fh);
  // The stream, which is no longer a handle; null if it was none.
  static InodePlus* TakeStream(uint64_t fh);
  // Makes a handle that TakeStream took a handle again.
  static void RestoreStream(uint64_t fh, InodePlus* stream);

  // Bindings to peers are shared and live as long as the process, like clients.
  static void AddBinding(RpcBinding* binding);
  static RpcBinding* Binding(uint64_t binding);
};

}  // namespace vekt::fs
