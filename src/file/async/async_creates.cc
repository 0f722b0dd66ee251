/*
 * Sends creates on the parent's queue and settles who holds the resulting inode: the caller, or
 * nobody.
 */
#include "file/async/async_creates.h"

#include <utility>

#include "cluster/call/fsrv_comms.h"
#include "file/async/async_inodes.h"
#include "file/namespace/create_ops.h"

namespace vekt::fs {

Async AsyncCreates::CreateAsync(Fid parent, std::string name, VekClntFileAttr fattr,
                                InodeRef* inode, CreateOptions options,
                                const CredentialsMsg* creds) {
  InodeRef held;
  // Awaited in this frame because the operation points to fattr and held, which live here.
  const int err = co_await FsrvComms::RunOnFileQueue(
      core_,
      CreateOp{{parent, name, CallUser::Given(creds), options.asked.value_or(caches_.forgets())},
               &fattr,
               &held,
               options},
      caches_);
  // An inode that the caller did not ask for is released before the end, and an error of that
  // release does not change the create's result.
  if (inode != nullptr) {
    *inode = std::move(held);
  } else if (held) {
    (void)co_await ReleaseAsync(std::move(held));
  }
  co_return err;
}

Async AsyncCreates::CreateDeviceAsync(Fid parent, std::string name, VekClntFileAttr fattr,
                                      std::string_view path, VekClntFileAttr* respFattr,
                                      const CredentialsMsg* creds) {
  // Returning the operation without awaiting it would leave its pointer to fattr dangling.
  co_return co_await FsrvComms::RunOnFileQueue(
      core_,
      CreateDeviceOp{
          {parent, name, CallUser::Given(creds), caches_.forgets()}, &fattr, path, respFattr},
      caches_);
}

}  // namespace vekt::fs
