// The library's inner services that a program which embeds a client reaches through it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class ListInterfaceInfo;

namespace zivu {
class ContainerInfo;
class ContainerLookupResponse;
}  // namespace zivu

// A facet of VekClient. Thread-safe.
class VEKT_EXPORT EmbedderCalls {
 public:
  explicit EmbedderCalls(ClientCore& core) : core_(core) {}

  // Asks ZIVU where the containers are. Blocks.
  [[nodiscard]] int getContainerInfo(std::span<const uint32_t> cids,
                                     zivu::ContainerLookupResponse* reply);
  // Takes the tiering gateways of a container from a record that the caller got elsewhere.
  void UpdateCidCacheGwInfo(const zivu::ContainerInfo& cinfo);

  void SetSupportRdmaTransport(bool supported);

  // Makes the calling thread the server of a dispatch queue, and runs that queue. A thread named
  // with a work queue's id is one: a blocking call that waits for an asynchronous operation
  // refuses it with EDEADLK, since the operation may need that very queue.
  static void SetMyCpuQid(uint32_t qid);
  static bool Dispatch(bool forever);

  // As the free functions of these names.
  static void SetTracing(std::string_view levelName);
  static void GetVipInterfaces(ListInterfaceInfo* list, bool s3Vip);
  static bool FatalError(int err);

 private:
  ClientCore& core_;
};

}  // namespace vekt::fs
