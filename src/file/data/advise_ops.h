// The request that tells one fid's server which of its bytes will soon be needed, or no longer
// are.
#pragma once

#include <cstdint>

#include "cluster/call/call.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

struct AdviseFidOp {
  using Request = AdviseFileRequest;
  using Reply = AdviseFileResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(AdviseFileProc);

  Fid fid;
  uint64_t offset;
  uint64_t length;
  bool willNeed;  // Else no longer needed.
  const CredentialsMsg* creds = nullptr;

  Fid Target() const { return fid; }
  CallUser User() const { return CallUser::Given(creds); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply) const;
};

}  // namespace vekt::fs
