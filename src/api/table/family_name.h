// Naming a cell's family for the readers that fill cells by family id.
#pragma once

#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {
class Inode;
class VekClient;
class VektCCell;
}  // namespace vekt::fs

namespace vekt::db {

// Gives `cell` the name of its family id in `table`, as a terminated copy that the cell keeps,
// whether or not it copies its memory. ENOMEM, the cell as it was, when not even a fresh schema
// names the id.
VEKT_EXPORT int32_t populate_family_name(fs::VekClient* client, fs::Inode* table,
                                         fs::VektCCell* cell);

}  // namespace vekt::db
