// Attributes by fid, and the root directories of volumes.
#pragma once

#include <cstdint>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class CredentialsMsg;
class FileCaches;
struct VekClntFileAttr;
struct VolumeLink;

struct GetAttrOptions {
  const char* username = nullptr;             // Null: the calling thread's user.
  const CredentialsMsg* userCreds = nullptr;  // Sent as they are, in place of either.
  bool* inodeCreated = nullptr;               // Not written when the cache answers.
  bool isTable = false;
  bool forceSoftMount = false;
  bool skipCacheRead = false;
  // The cache answers for a table alone: a file's attributes come from a server even while this
  // client holds it open, as an open wants them, so that it sees what another client's closed
  // writes left.
  bool fileAttrsFromServer = false;
};

// A facet of VekClient. Thread-safe; blocks unless a method says otherwise.
class VEKT_EXPORT AttrReader {
 public:
  AttrReader(ClientCore& core, FileCaches& caches) : core_(core), caches_(caches) {}

  // Answers from the inode table if it may; otherwise asks a server and refreshes the table. A fid
  // whose uniquifier is 0 comes back complete in `fattr->fid`.
  [[nodiscard]] int GetAttr(const Fid& fid, VekClntFileAttr* fattr,
                            const GetAttrOptions& options = {});
  // Only asks the server: the inode table is neither read nor written.
  [[nodiscard]] int DoGetAttr(const Fid& fid, VekClntFileAttr* fattr,
                              const GetAttrOptions& options = {});

  // Neither blocks. 0 if the cache answered, else 1.
  int GetAttrFromCache(const Fid& fid, VekClntFileAttr* fattr);
  // 0 if the file is open here, else -1.
  int GetFileSizeFromCache(const Fid& fid, uint64_t* size);

  // The cluster's root directory. If it cannot be looked up afresh, the last one known.
  Fid GetRootFid();
  // `fattr` may be null.
  [[nodiscard]] int GetVolumeRootFidAndAttr(const VolumeLink& link, Fid* fid,
                                            VekClntFileAttr* fattr);

 private:
  ClientCore& core_;
  FileCaches& caches_;
};

}  // namespace vekt::fs
