#include "rpc/admin/shutdown.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/strings.h"
#include "proto/rpcadmin.pb.h"
#include "proto/security.pb.h"
#include "rpc/admin/admin_wa.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

// The longest name that a process keeps.
constexpr size_t kMaxProcessName = 15;

ShutdownVerdict Refuse(std::string why, int status = EINVAL) { return {status, std::move(why)}; }

}  // namespace

ShutdownVerdict JudgeShutdown(const ShutdownCall& call) {
  if (!call.secure) return Refuse("rpcadmin failing shutdown: not a secure cluster");
  if (call.creds == nullptr) return Refuse("rpcadmin failing shutdown: credentials are missing");
  if (call.request == nullptr) return Refuse("rpcadmin: Unable to parse Shutdownproc request");
  if (!call.request->has_servicename()) {
    return Refuse("rpcadmin failing shutdown: service name is missing");
  }
  const std::string& name = call.request->servicename();
  if (name.size() > kMaxProcessName || name != call.processName) {
    return Refuse(StringPrintf("rpcadmin failing shutdown: service name mismatch %s %s",
                               name.c_str(), std::string(call.processName).c_str()));
  }
  if (!call.creds->has_uid()) return Refuse("rpcadmin failing shutdown: uid is missing in creds");
  if (const uint32_t uid = call.creds->uid(); uid != 0 && uid != call.euid) {
    return Refuse(StringPrintf("rpcadmin failing shutdown: uid %u is not allowed", uid), EPERM);
  }
  if (!call.peerOnSameHost) {
    return Refuse(StringPrintf("rpcadmin failing shutdown: non local request %s",
                               std::string(call.peerText).c_str()));
  }
  return {};
}

// Only a shutdown has a status that is required, and so set.
void RpcAdminWA::AnswerSent(int /*err*/) {
  if (!shutdownResp.has_status()) return;
  FILE* log = CurrentLogStream();
  if (shutdownResp.status() != 0) {
    std::fflush(log);
    return;
  }
  // Whether or not the answer went out: the caller may not be able to read it anyway.
  VEKT_LOG("STOPPING the %s process on ShutdownProc", shutdownReq.servicename());
  std::fflush(log);
  _exit(0);
}

}  // namespace vekt::fs
