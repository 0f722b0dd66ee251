#include "table/data/failure_text.h"

#include "base/strings.h"
#include "cluster/identity/id_names.h"
#include "proto/dbserver.pb.h"
#include "trace/error_text.h"
#include "trace/printable.h"

namespace vekt::fs {
namespace {

const char* ActionName(AccessResponse::Action action) {
  switch (action) {
    case AccessResponse::READ:
      return "READ";
    case AccessResponse::WRITE:
      return "WRITE";
    case AccessResponse::APPEND:
      return "APPEND";
  }
  return "";
}

}  // namespace

std::string FailureText(int err, uint32_t uid, const AccessResponse* refusal) {
  if (refusal == nullptr) return StringPrintf("%s %d", STRERROR(err), err);
  char qualifier[128];
  DumpPrintableString(refusal->qualifier(), qualifier, sizeof qualifier);
  // The table's schema, which names the families, is not kept here; the id stands in.
  return StringPrintf("Permission denied(13), action=%s, user=%s, family=%d:%s",
                      ActionName(refusal->action()), apiCommonGetUserName(uid).c_str(),
                      refusal->family(), refusal->has_qualifier() ? qualifier : "");
}

}  // namespace vekt::fs
