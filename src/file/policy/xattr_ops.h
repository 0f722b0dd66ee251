// The requests about extended attributes, for either driver. Each points to its caller's names and
// outputs, which must outlive it, and touches no cache.
#pragma once

#include <optional>
#include <string_view>

#include "cluster/call/call.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

// The XAttrType of a name, or 0 after a trace of what is wrong with it.
int GetXAttrNameType(std::string_view name);

// Whether this is the attribute that stands for the file's security policies.
bool IsSecurityPolicyOp(std::string_view name);

// Where a set, get or remove of that name goes.
enum class XAttrRoute : uint8_t { kInvalid, kPolicies, kFileServer };
XAttrRoute RouteXAttr(std::string_view name);

struct SetXAttrOp {
  using Request = SetXAttrRequest;
  using Reply = SetXAttrResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(SetXAttrProc);

  Fid fid;
  std::string_view name;
  std::string_view value;
  std::optional<Fid> hintAce = {};
  CallUser user = {};

  Fid Target() const { return fid; }
  CallUser User() const { return user; }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply) const;
};

struct GetXAttrOp {
  using Request = GetXAttrRequest;
  using Reply = GetXAttrResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(GetXAttrProc);

  Fid fid;
  std::string_view name;
  Reply* resp = nullptr;  // Receives the reply, if given.
  CallUser user = {};
  // A copy of the container to read from, which this request alone then gives up on as a soft
  // mount would; -1 for any.
  int serverPosition = -1;

  Fid Target() const { return fid; }
  CallUser User() const { return user; }
  CallOptions Options() const {
    return {.forceSoftMount = serverPosition >= 0, .serverPosition = serverPosition};
  }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, Reply& reply) const;
};

struct RemoveXAttrOp {
  using Request = RemoveXAttrRequest;
  using Reply = RemoveXAttrResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(RemoveXAttrProc);

  Fid fid;
  std::string_view name;
  CallUser user = {};

  Fid Target() const { return fid; }
  CallUser User() const { return user; }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  void Apply(int err, const Reply& reply) const;
};

struct ListXAttrOp {
  using Request = ListXAttrRequest;
  using Reply = ListXAttrResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(ListXAttrProc);

  Fid fid;
  Reply* resp = nullptr;  // Receives the reply, if given.
  CallUser user = {};

  Fid Target() const { return fid; }
  CallUser User() const { return user; }
  void Fill(Request& request) const { fid.CopyTo(request.mutable_node()); }
  void Trace(TraceAs as) const;
  void Apply(int err, Reply& reply) const;
};

// Has a file's server record something that was attempted on the file elsewhere.
struct ExternalAuditOp {
  using Request = ExternalAuditRequest;
  using Reply = ExternalAuditResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(ExternalAuditProc);

  Fid fid;
  const Request* event;  // Its fid and credentials are ignored.
  CallUser user = {};

  Fid Target() const { return fid; }
  CallUser User() const { return user; }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  int Apply(int err, const Reply& reply) const {
    return reply.status() != 0 ? reply.status() : err;
  }
};

}  // namespace vekt::fs
