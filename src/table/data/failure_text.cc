/*
 * Words a failure either from its error number or, when there is a refusal, from the refusal
 * alone, in which case `err` goes unused. FailureText then looks up the user's name and leaves the
 * layout of the line to RefusalText.
 */
#include "table/data/failure_text.h"

#include <vector>

#include "base/strings.h"
#include "cluster/identity/id_names.h"
#include "proto/dbserver.pb.h"
#include "trace/error_text.h"
#include "trace/printable.h"

namespace vekt::fs {
namespace {

// An action outside the three gives an empty text, and the line reads "action=,".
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
  // The table's schema, which names the families, is not kept here; the id stands in.
  return RefusalText(*refusal, apiCommonGetUserName(uid), std::to_string(refusal->family()));
}

std::string RefusalText(const AccessResponse& refusal, std::string_view user,
                        std::string_view family) {
  std::string qualifier;
  // Without a qualifier the line ends at the colon, as in "family=3:".
  if (refusal.has_qualifier() && !refusal.qualifier().empty()) {
    // Every byte may take four characters.
    std::vector<char> text(refusal.qualifier().size() * 4 + 1);
    qualifier = DumpPrintableString(refusal.qualifier(), text.data(), text.size());
  }
  // A string_view need not end in a zero byte, which %s relies on, hence the copies.
  return StringPrintf("Permission denied(13), action=%s, user=%s, family=%s:%s",
                      ActionName(refusal.action()), std::string(user).c_str(),
                      std::string(family).c_str(), qualifier.c_str());
}

}  // namespace vekt::fs
