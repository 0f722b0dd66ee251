// The rows of a tiered volume's VCD-map table as readers see them: the row key of a VCD id, the
// check that a returned row is the one asked for, and the parsed entry of its first cell.
// Stateless and reentrant.
#pragma once

#include <array>
#include <cstdint>

#include "proto/vcdmap.pb.h"

namespace vekt::fs {

class LocalVcdidMsg;
class VektCResult;

// One VCD's row. `exists` is set only once a value was parsed, so a vector sized to a cluster reply
// holds "no row found" until a read fills an entry. A deleted VCD parses as an existing entry with
// `entryVal.deleted()` set: what that means is the reader's to decide.
struct VcdMapEntry {
  ferrygateway::ClVcdMapEntryVal entryVal;
  bool exists = false;
};

// Cycle id then sequence number, both big-endian, so that byte order is numeric order and the ids
// (c, s) to (c, s + n) are the keys from that of (c, s) up to, not including, that of (c, s+n+1).
inline constexpr size_t kVcdMapKeyLen = 16;
using VcdMapKey = std::array<uint8_t, kVcdMapKeyLen>;

VcdMapKey EncodeVcdidKey(const LocalVcdidMsg& lVcdid);
VcdMapKey EncodeVcdidKey(uint64_t cycleId, uint64_t seqNum);

// Whether the row's key begins with the key of `lVcdid`; bytes after the first 16 are not looked
// at, and a shorter key never matches. A mismatch is traced at ERROR.
bool ResultKeyMatchesVcdid(const LocalVcdidMsg& lVcdid, const VektCResult& result);

// Fills `entry` from the value of the row's first cell, whatever its family or qualifier. ENOENT
// for a null result; EINVAL for a row without cells (an absent row), a cell without a value or a
// value that does not parse. `idx` only goes to the traces. `entry->exists` is false on failure.
[[nodiscard]] int ParseIntoVcdMapEntry(const VektCResult* result, int idx, VcdMapEntry* entry);

}  // namespace vekt::fs
