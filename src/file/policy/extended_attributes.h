// Named values that a file server keeps with a file.
#pragma once

#include <optional>
#include <string_view>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

class ClientCore;
class GetXAttrResponse;
class ListXAttrResponse;
class SecurityPolicies;

// A facet of VekClient. Thread-safe; every call blocks.
//
// A name is "ace", or begins with "user.", "trusted.", "system.", "security." or "raw."; any other
// is EINVAL. "security.vekt.policy" is not stored and never listed: it stands for the names of the
// file's security policies, and is ENODATA for a file without any. Another attribute that is not
// set is ENOENT. A `resp` may be null.
class VEKT_EXPORT ExtendedAttributes {
 public:
  ExtendedAttributes(ClientCore& core, SecurityPolicies& policies)
      : core_(core), policies_(policies) {}

  [[nodiscard]] int SetXAttr(Fid fid, std::string_view name, std::string_view value,
                             std::optional<Fid> hintAce = {});
  // With a `serverPosition` of 0 or more, from that server of the container's record only (see
  // ContainerLocator::GetBinding), giving up as a soft mount would.
  [[nodiscard]] int GetXAttr(Fid fid, std::string_view name, GetXAttrResponse* resp,
                             int serverPosition = -1);
  [[nodiscard]] int RemoveXAttr(Fid fid, std::string_view name);
  [[nodiscard]] int ListXAttr(Fid fid, ListXAttrResponse* resp);

 private:
  ClientCore& core_;
  SecurityPolicies& policies_;
};

}  // namespace vekt::fs
