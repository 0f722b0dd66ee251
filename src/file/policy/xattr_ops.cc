/*
 * Sorts extended attribute names by type and destination, and supplies the steps of the file
 * server calls on attributes and audits: Fill copies the op's fields into a request, Trace logs
 * the call and Apply handles the outcome. RouteXAttr tells a caller whether a name belongs to the
 * policy code or to these ops.
 */
#include "file/policy/xattr_ops.h"

#include <utility>

namespace vekt::fs {
namespace {

constexpr std::pair<std::string_view, XAttrType> kPrefixes[] = {
    {"raw", XAttrTypeRaw},         {"user", XAttrTypeUser},         {"system", XAttrTypeSystem},
    {"trusted", XAttrTypeTrusted}, {"security", XAttrTypeSecurity},
};

void TraceExit(const char* operation, int err, Fid fid) {
  if (err != 0) {
    VEKT_TRACE(Client, Debug, "%s failed, error %s(%lld), Fid %llu.%llu.%llu", operation,
               STRERROR(err), err, VEKT_FID(fid));
  }
  VEKT_TRACE(Client, Debug, "%s: exit %lld", operation, err);
}

}  // namespace

int GetXAttrNameType(std::string_view name) {
  // Listings separate names by NUL: one that holds a NUL could be neither read nor removed.
  if (name.find('\0') != name.npos) {
    VEKT_TRACE(Client, Err, "An XAttr name cannot hold a NUL byte");
    return 0;
  }
  // The one name that is taken without a prefix.
  if (name == "ace") return XAttrTypeACE;
  if (const size_t dot = name.find('.'); dot != name.npos) {
    // Refuses "user.", where the dot is at 4 and the size is 5.
    if (dot + 1 == name.size()) {
      VEKT_TRACE(Client, Err, "XAttr name cannot be empty");
      return 0;
    }
    for (const auto& [prefix, type] : kPrefixes) {
      // Compares the whole text before the first dot: "user.a.b" gets the type of "user", while
      // "users.a" matches no entry.
      if (name.substr(0, dot) == prefix) return type;
    }
  }
  VEKT_TRACE(Client, Err, "An XAttr name must be prefixed with user/trusted, followed by a '.'");
  return 0;
}

bool IsSecurityPolicyOp(std::string_view name) {
  return name == FSDefaults::default_instance().securitypolicyxattrname();
}

XAttrRoute RouteXAttr(std::string_view name) {
  // The check comes first, so a malformed name is refused before it is compared with the policy
  // attribute.
  if (GetXAttrNameType(name) == 0) return XAttrRoute::kInvalid;
  return IsSecurityPolicyOp(name) ? XAttrRoute::kPolicies : XAttrRoute::kFileServer;
}

void SetXAttrOp::Fill(Request& request) const {
  fid.CopyTo(request.mutable_node());
  request.mutable_name()->assign(name);
  // Copies by length, so a value may hold NUL bytes.
  request.mutable_value()->assign(value);
  if (!hintAce) return;
  VEKT_TRACE(Client, Debug, "SetXAttr: Fid %llu.%llu.%llu, Adding hintAceFid: %llu.%llu.%llu",
             VEKT_FID(fid), VEKT_FID(*hintAce));
  hintAce->CopyTo(request.mutable_hintace());
}

void SetXAttrOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "SetXAttrProc fid %llu.%llu.%llu name %s ", VEKT_FID(fid), name);
}

void SetXAttrOp::Apply(int err, const Reply&) const { TraceExit("SetXAttr", err, fid); }

void GetXAttrOp::Fill(Request& request) const {
  fid.CopyTo(request.mutable_node());
  request.mutable_name()->assign(name);
}

void GetXAttrOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "GetXAttrProc fid %llu.%llu.%llu name %s", VEKT_FID(fid), name);
}

void GetXAttrOp::Apply(int err, Reply& reply) const {
  // Swaps on failure too, so the caller must go by the error and not by what resp holds. What resp
  // held before ends up in reply.
  if (resp != nullptr) resp->Swap(&reply);
  TraceExit("GetXAttr", err, fid);
}

void RemoveXAttrOp::Fill(Request& request) const {
  fid.CopyTo(request.mutable_node());
  request.mutable_name()->assign(name);
}

void RemoveXAttrOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "RemoveXAttrProc fid %llu.%llu.%llu name %s", VEKT_FID(fid), name);
}

void RemoveXAttrOp::Apply(int err, const Reply&) const { TraceExit("RemoveXAttr", err, fid); }

void ListXAttrOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "ListXAttrProc fid %llu.%llu.%llu", VEKT_FID(fid));
}

void ListXAttrOp::Apply(int err, Reply& reply) const {
  // Replaces what resp held even on failure, as GetXAttrOp does.
  if (resp != nullptr) resp->Swap(&reply);
  TraceExit("ListXAttr", err, fid);
}

void ExternalAuditOp::Fill(Request& request) const {
  // The copy replaces the whole request, so the fid has to be set after it, or the event's own
  // would win.
  request = *event;
  fid.CopyTo(request.mutable_fid());
}

void ExternalAuditOp::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "ExternalAuditProc fid %llu.%llu.%llu", VEKT_FID(fid));
}

}  // namespace vekt::fs
