#include "table/admin/table_admin.h"

#include <string>

#include "cluster/client_core.h"
#include "proto/error.pb.h"
#include "trace/error_text.h"

namespace vekt::fs {

const char* ExtendedErrorText(int code) {
  // Set once, from the message's default, so the text is the one peers and users know.
  static const std::string* const tagging = [] {
    return new std::string(VektExtendedErrorString().strerrsecuritypolicytaggingnotallowed());
  }();
  if (code == ErrSecurityPolicyTaggingNotAllowed) return tagging->c_str();
  return STRERROR(code);
}

TableAdmin::TableAdmin(ClientCore& core, RefreshSchema refresh, RefreshTablets refreshTablets)
    : core_(core),
      calls_(core.calls()),
      refresh_(std::move(refresh)),
      refreshTablets_(std::move(refreshTablets)) {}

bool TableAdmin::RefreshAfterChange(const Fid& table) const { return !refresh_ || refresh_(table); }

}  // namespace vekt::fs
