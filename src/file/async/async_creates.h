// Making files and special files without blocking.
#pragma once

#include <string>
#include <string_view>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "file/namespace/entry_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class CredentialsMsg;
class FileCaches;

// A facet of VekClient, and the asynchronous driver of CreateOp and CreateDeviceOp. Thread-safe.
// What an argument points to must outlive the operation; null `creds` means the operation's user,
// and given ones must name a group, which becomes the new entry's. A resent request that finds the
// entry its first try made succeeds. Each ends on the parent's queue.
class VEKT_EXPORT AsyncCreates {
 public:
  AsyncCreates(ClientCore& core, FileCaches& caches) : core_(core), caches_(caches) {}

  // See Entries::Create. `*inode`, if given, holds the file when the result is 0 or EEXIST; without
  // it no hold is kept.
  Async CreateAsync(Fid parent, std::string name, VekClntFileAttr fattr, InodeRef* inode,
                    CreateOptions options = {}, const CredentialsMsg* creds = nullptr);

  // See Entries::CreateDevice. Keeps no hold on the new entry and leaves the dirent cache alone.
  Async CreateDeviceAsync(Fid parent, std::string name, VekClntFileAttr fattr,
                          std::string_view path, VekClntFileAttr* respFattr,
                          const CredentialsMsg* creds = nullptr);

 private:
  ClientCore& core_;
  FileCaches& caches_;
};

}  // namespace vekt::fs
