/*
 * Words a failed operation: a refusal with the family's name looked up in the table's schema,
 * other errors with their description and number alone.
 */
#include "table/putbuf/error_text.h"

#include "base/strings.h"
#include "proto/dbserver.pb.h"
#include "table/admin/table_schema.h"
#include "table/data/failure_text.h"
#include "table/tablet/table_state.h"
#include "trace/error_text.h"

namespace vekt::fs {
namespace {

std::string FamilyName(const TableState& table, int32_t id) {
  const TableSchema* schema = table.schema();
  SchemaFamily family;
  // No schema, a negative id and an id that the schema lacks all end as an empty name.
  if (schema == nullptr || id < 0 || schema->GetSchemaFamily(id, &family) != 0) return {};
  return family.name();
}

}  // namespace

std::string ErrorString(const TableState& table, std::string_view userName, int err,
                        const AccessResponse* access) {
  if (access == nullptr) return StringPrintf("%s %d", STRERROR(err), err);
  return RefusalText(*access, userName, FamilyName(table, access->family()));
}

}  // namespace vekt::fs
