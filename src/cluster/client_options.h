// What a caller says about the client it wants.
#pragma once

#include <cstdint>
#include <string>

#include "cluster/settings/zivu_addresses.h"

struct JNIEnv_;

namespace vekt::fs {

class Server;
struct VekClientInitParams;

// What it points to is needed only while the client is being made.
struct ClientOptions {
  std::string clusterName = {};
  ZivuIpPortInfo zivus = {};
  // Null leaves every process-wide setting at its default.
  const VekClientInitParams* params = nullptr;
  int numRpcThreads = 1;  // Counts only if this client starts the process up.
  bool dontCache = false;
  bool isKVStoreClient = false;  // Needs a root container.

  // With these two the client starts from that container rather than asking ZIVU for the
  // cluster's root volume.
  uint32_t rootCid = 0;
  const Server* rootCidServer = nullptr;

  // From a Java caller: its JNIEnv, and its reference to the URI authority, which is kept.
  JNIEnv_* jniEnv = nullptr;
  void* authority = nullptr;
};

}  // namespace vekt::fs
