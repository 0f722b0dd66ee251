/*
 * Turns one work area into a dump entry: pool name, the work area's address and callback argument
 * as integers, and a single stack element for its recorded source position.
 */
#include "base/cwa_slab.h"

#include "proto/common.pb.h"

namespace vekt::fs {

void AddThreadInfo(google::protobuf::RepeatedPtrField<ThreadInfo>* tlist, const char* poolName,
                   const void* workArea, const void* cbarg, const WADebugInfo& dbgInfo) {
  ThreadInfo* info = tlist->Add();
  info->set_threadid(poolName);
  info->set_threadwa(reinterpret_cast<uintptr_t>(workArea));
  info->set_cbarg(reinterpret_cast<uintptr_t>(cbarg));
  StackInfo* position = info->add_stacks();
  position->set_filename(dbgInfo.fileName());
  position->set_lineno(dbgInfo.lineno());
}

}  // namespace vekt::fs
