/*
 * Settles a server's identity and tuning from its options and the environment; later setters
 * change only atomic members. The process name stands apart: one buffer shared by all servers,
 * under its own lock.
 */
#include "rpc/server/server_settings.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/guid.h"
#include "base/strings.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

// Clears the top byte of a made-up exchange id: 0xAB00000000000012 becomes 0x12. An id given in
// the options is kept whole.
constexpr uint64_t kMadeUpExchangeIdMask = (uint64_t{1} << 56) - 1;
constexpr int kCompressionQueues = CpuQ_CompressMax - CpuQ_Compress1 + 1;

constinit std::mutex g_processNameMutex;
constinit char g_ProcessName[16] = {};

// Gives 0 for an unset variable and for text that does not start with a number.
long NumberFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

}  // namespace

// Members start in declaration order, so `hostId_` is ready when `exchangeId_` reads it. Capping
// the threads at the number of queues keeps getCompressionQid within them.
ServerSettings::ServerSettings(const RpcServerOptions& options)
    : trace_(static_cast<uint16_t>(NumberFromEnvironment("VEKT_RPCTRACE"))),
      iid_(options.instanceId),
      moduleIdx_(options.moduleIdx),
      hostId_(options.myHostId != 0 ? options.myHostId : GenerateUid_64()),
      exchangeId_(options.myHostId != 0 ? hostId_ : hostId_ & kMadeUpExchangeIdMask),
      ignoreNatIp_(NumberFromEnvironment("VEKT_RPC_IGNORE_NATIP") != 0),
      traceFp_(options.traceFp != nullptr ? options.traceFp : stderr),
      compressionThreads_(std::min(options.compressionThreads, kCompressionQueues)),
      minLenForDeserialization_(options.minLenForDeserialization),
      fsrv_(options.isFsrv),
      doVmSplice_(NumberFromEnvironment("VEKT_DISABLE_VMSPLICE") != 1) {
  if (options.isFsrv) SetProcessName("fsrv");
  if (!doVmSplice_) VEKT_LOG_TO(traceFp_, "Splice Disabled");
}

void ServerSettings::SetProcessName(const char* processName) {
  std::lock_guard lock(g_processNameMutex);
  if (processName != nullptr) {
    CopyToBuffer(processName, g_ProcessName);
  } else if (g_ProcessName[0] == '\0') {
    // pthread_getname_np needs room for 16 bytes, the longest thread name with its terminating
    // null.
    pthread_getname_np(pthread_self(), g_ProcessName, sizeof(g_ProcessName));
  }
}

std::string ServerSettings::GetProcessName() {
  std::lock_guard lock(g_processNameMutex);
  return g_ProcessName;
}

}  // namespace vekt::fs
