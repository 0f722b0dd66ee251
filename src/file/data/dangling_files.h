// Regular files without a name, which their server deletes after two hours unless confirmed.
#pragma once

#include <cstdint>
#include <optional>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class CredentialsMsg;
enum FileType : int;
enum FileSubType : int;

// Thread-safe; blocks.
class VEKT_EXPORT DanglingFiles {
 public:
  explicit DanglingFiles(ClientCore& core) : core_(core) {}

  // A compressed file owned by the user of `creds`. EINVAL unless `ft` is FTRegular.
  [[nodiscard]] int CreateDanglingWithTimeout(uint32_t cid, const std::optional<Fid>& parent,
                                              FileType ft, FileSubType fst, uint64_t chunkSize,
                                              const CredentialsMsg* creds, Fid* retFid);
  // An uncompressed one of the calling thread's user.
  [[nodiscard]] int CreateDanglingWithTimeout(uint32_t cid, uint32_t chunkSize, Fid* retFid);

  [[nodiscard]] int CreateConfirm(const Fid& child);
  [[nodiscard]] int DeleteDangling(const Fid& fid, uint64_t minSnapId);

 private:
  int CallerCredentials(CredentialsMsg* creds);

  ClientCore& core_;
};

}  // namespace vekt::fs
