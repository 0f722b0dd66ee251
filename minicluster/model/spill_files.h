// The spill files of bulk loads, read with the table service's own code: a 12-byte header, the
// key index (an index block of block handles, then data blocks of prefix-compressed keys with
// restart points), the file's map entry behind it, and each family's data where the map entry
// says. A row's key entry lists its family values, inlined or in the family's data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/dbserver.pb.h"

namespace vekt::fs::minicluster {

struct SpillRow {
  std::string key;
  // The family's cells, as sent: views into the file's bytes.
  std::vector<std::pair<int32_t, std::string_view>> families;
};

struct SpillFile {
  uint32_t keyIndexLength = 0;
  uint16_t smeSize = 0;
  SpillMapEntry entry;         // As the file holds it.
  std::vector<SpillRow> rows;  // In key order.
};

// Refuses with EINVAL a file that does not read: a bad magic, a length or offset outside the file
// or its part, keys out of order, or a value outside its family's data. The rows' values lie in
// `file`, which must outlive them.
SpillFile ReadSpillFile(std::string_view file);

}  // namespace vekt::fs::minicluster
