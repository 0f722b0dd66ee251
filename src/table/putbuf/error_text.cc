#include "table/putbuf/error_text.h"

#include <vector>

#include "base/strings.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_schema.h"
#include "table/tablet/table_state.h"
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

std::string FamilyName(const TableState& table, int32_t id) {
  const TableSchema* schema = table.schema();
  SchemaFamily family;
  if (schema == nullptr || id < 0 || schema->GetSchemaFamily(id, &family) != 0) return {};
  return family.name();
}

// Every byte may take four characters.
std::string PrintableText(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::vector<char> text(bytes.size() * 4 + 1);
  return DumpPrintableString(bytes, text.data(), text.size());
}

}  // namespace

std::string ErrorString(const TableState& table, std::string_view userName, int err,
                        const AccessResponse* access) {
  if (access == nullptr) return StringPrintf("%s %d", STRERROR(err), err);
  return StringPrintf("Permission denied(13), action=%s, user=%s, family=%s:%s",
                      ActionName(access->action()), std::string(userName).c_str(),
                      FamilyName(table, access->family()).c_str(),
                      access->has_qualifier() ? PrintableText(access->qualifier()).c_str() : "");
}

}  // namespace vekt::fs
