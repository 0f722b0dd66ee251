/*
 * Serves attribute calls by name, either as a remote operation through the core's call loop or,
 * for names routed to policies, through SecurityPolicies. Set, get and remove share RunOrDivert
 * for that choice; listing has no name to route and goes straight to the loop.
 */
#include "file/policy/extended_attributes.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "file/policy/policy_queries.h"
#include "file/policy/security_policies.h"
#include "file/policy/xattr_ops.h"

namespace vekt::fs {
namespace {

// The name is judged before anything runs, so an invalid one costs no call. Exactly one of
// `onPolicies` and `op` runs otherwise, and its result is returned.
template <typename Op>
int RunOrDivert(CallLoop& calls, const Op& op, const auto& onPolicies) {
  const XAttrRoute route = RouteXAttr(op.name);
  if (route == XAttrRoute::kInvalid) return EINVAL;
  return route == XAttrRoute::kPolicies ? onPolicies() : calls.Run(op);
}

}  // namespace

int ExtendedAttributes::SetXAttr(Fid fid, std::string_view name, std::string_view value,
                                 std::optional<Fid> hintAce) {
  VEKT_TRACE(Client, Debug, "SetXAttr: enter ");
  return RunOrDivert(core_.calls(), SetXAttrOp{fid, name, value, hintAce},
                     [&] { return policies_.SetSecurityPolicy(fid, value); });
}

int ExtendedAttributes::GetXAttr(Fid fid, std::string_view name, GetXAttrResponse* resp,
                                 int serverPosition) {
  VEKT_TRACE(Client, Debug, "GetXAttr: enter ");
  // Any negative position is folded to -1, so -5 and -1 build the same request. The policy branch
  // does not use the position.
  return RunOrDivert(core_.calls(),
                     GetXAttrOp{.fid = fid,
                                .name = name,
                                .resp = resp,
                                .serverPosition = serverPosition < 0 ? -1 : serverPosition},
                     [&] { return policies_.GetSecurityPolicyNames(fid, resp); });
}

int ExtendedAttributes::RemoveXAttr(Fid fid, std::string_view name) {
  VEKT_TRACE(Client, Debug, "RemoveXAttr: enter ");
  // On the policy route, removal is a set to kNoPolicies.
  return RunOrDivert(core_.calls(), RemoveXAttrOp{fid, name},
                     [&] { return policies_.SetSecurityPolicy(fid, kNoPolicies); });
}

int ExtendedAttributes::ListXAttr(Fid fid, ListXAttrResponse* resp) {
  VEKT_TRACE(Client, Debug, "ListXAttr: enter ");
  return core_.calls().Run(ListXAttrOp{fid, resp});
}

}  // namespace vekt::fs
