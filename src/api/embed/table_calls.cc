// The tables through which an embedding server reaches the cluster's tables, each made from its
// list in vekt/embed_tables.h.
#include "api/embed/table_flat.h"
#include "api/embed/table_pins.h"
#include "api/table/mutation_kinds.h"

namespace vekt::fs {
namespace {

VEKT_PIN_TABLE(DizVdbCalls, DIZ_VDB_CALLS, 69)
VEKT_PIN_TABLE(DizVdbZsiCalls, DIZ_VDB_ZSI_CALLS, 8)

}  // namespace

extern "C" {
VEKT_EXPORT DizVdbCalls dizVdbCalls = {DIZ_VDB_CALLS(VEKT_TABLE_FILL)};
VEKT_EXPORT DizVdbZsiCalls dizVdbZsiCalls = {DIZ_VDB_ZSI_CALLS(VEKT_TABLE_FILL)};
}  // extern "C"

}  // namespace vekt::fs
