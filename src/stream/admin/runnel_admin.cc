/*
 * Sets up and closes the administration client, and opens and closes the stream that one operation
 * works on. `AdminStream` hands its client the last recorded result on closing.
 */
#include "stream/admin/runnel_admin.h"

#include <memory>

#include "cluster/settings/java_vm.h"
#include "stream/admin/admin_stream.h"
#include "stream/client/runnel_magic.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

RunnelAdmin* RunnelAdmin::GetAdmin(const RunnelConfig* config, JNIEnv_* env, _jobject* userInfo) {
  int err = 0;
  auto admin = std::make_unique<RunnelAdmin>(config, &err, env, userInfo);
  // Deleting the half-made client here runs its destructor, so `CloseClient` must cope with a
  // setup that failed.
  if (err != 0) return nullptr;
  return admin.release();
}

RunnelAdmin::RunnelAdmin(const RunnelConfig* config, int* errOut, JNIEnv_* env, _jobject* userInfo)
    : RunnelClient(config, errOut, RunnelMagic::kAdmin, env, userInfo) {}

RunnelAdmin::~RunnelAdmin() { CloseClient(GetJniEnv()); }

// `sinfo_` is still null if no stream was opened, and is passed on as it is.
AdminStream::~AdminStream() { client_.CloseStream(sinfo_, result_); }

int AdminStream::Open(StringRef streamName, int* topicMetaFamilyId, bool* compact) {
  const int err = client_.GetStreamInodeAndDefaults(streamName, false, &sinfo_, topicMetaFamilyId,
                                                    nullptr, nullptr, nullptr, compact);
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetStreamInode for stream %s failed with err %s (%lld)",
               Printable(streamName), STRERROR(err), static_cast<long long>(err));
  }
  // Success is recorded too; a later `Result` call replaces it.
  return Result(err);
}

}  // namespace vekt::fs
