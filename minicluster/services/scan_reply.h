// A scan reply in its wire form, written without a message per row.
//
// A fetch's rows are described in its reply by a ScanRow each: the key's length and an id and a
// length per family, some 12 bytes a row. The table service keeps the rows of a fetch as those
// bytes, written as the rows are read, and the reply as it goes is its other fields around them,
// the same bytes as the generic serialisation of the reply with those rows in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/dbserver.pb.h"

namespace vekt::fs::minicluster {

// Appends `row` to `out` as one element of a ScanResponse's `rows`: the field's tag and length,
// then the row's fields as the generic serialisation writes them.
void AppendScanRow(const ScanRow& row, std::string& out);

// Writes `reply` into `out`, replacing what it held but keeping its storage, with `rows` (elements
// made by AppendScanRow) after the reply's own rows: byte for byte the generic serialisation of
// the reply that holds both.
void WriteScanReply(const ScanResponse& reply, std::string_view rows, std::string& out);

}  // namespace vekt::fs::minicluster
