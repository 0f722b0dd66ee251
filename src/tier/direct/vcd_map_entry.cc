/*
 * Turns VCD ids into row keys and returned rows back into parsed entries. A range scan encodes its
 * bounds here, compares each row with the id it expects and parses only a match; the batch get
 * parses its results by position without that comparison. Nothing is kept between calls.
 */
#include "tier/direct/vcd_map_entry.h"

#include <cerrno>
#include <climits>

#include "base/byte_order.h"
#include "proto/fileserver.pb.h"
#include "table/result/cell.h"
#include "table/result/result.h"
#include "trace/trace.h"

namespace vekt::fs {

VcdMapKey EncodeVcdidKey(uint64_t cycleId, uint64_t seqNum) {
  VcdMapKey key;
  StoreBigEndian(key.data(), cycleId);
  // The sequence number takes bytes 8 to 15. Sequence 255 ends in 00 FF and 256 in 01 00, so 255
  // sorts first, as range scans need.
  StoreBigEndian(key.data() + 8, seqNum);
  return key;
}

VcdMapKey EncodeVcdidKey(const LocalVcdidMsg& lVcdid) {
  return EncodeVcdidKey(lVcdid.cycleid(), lVcdid.seqnum());
}

bool ResultKeyMatchesVcdid(const LocalVcdidMsg& lVcdid, const VektCResult& result) {
  const uint8_t* key = nullptr;
  size_t len = 0;
  result.getKey(&key, &len);
  uint64_t cycleId = 0;
  uint64_t seqNum = 0;
  // With a missing or short key both numbers stay 0 for the trace, and not even the id (0, 0)
  // matches.
  if (key != nullptr && len >= kVcdMapKeyLen) {
    cycleId = LoadBigEndian<uint64_t>(key);
    seqNum = LoadBigEndian<uint64_t>(key + 8);
    if (cycleId == lVcdid.cycleid() && seqNum == lVcdid.seqnum()) return true;
  }
  VEKT_TRACE(Client, Err,
             "ResultKeyMatchesVcdid: Row key does not match expected VCDID. Expected cycleId %lu "
             "seqNum %lu, got cycleId %lu seqNum %lu",
             lVcdid.cycleid(), lVcdid.seqnum(), cycleId, seqNum);
  return false;
}

int ParseIntoVcdMapEntry(const VektCResult* result, int idx, VcdMapEntry* entry) {
  // Reset before any check, so an entry filled by an earlier read does not still count as found
  // when this one fails.
  entry->exists = false;
  if (result == nullptr) {
    VEKT_TRACE(Client, Err, "ParseIntoVcdMapEntry Failed: result is null for index %d", idx);
    return ENOENT;
  }
  if (result->getCellCount() == 0) {
    VEKT_TRACE(Client, Warn, "ParseIntoVcdMapEntry Failed: No cells for index %d", idx);
    return EINVAL;
  }
  VektCCell cell(false);
  if (const int err = result->getCellAt(0, &cell); err != 0) {
    VEKT_TRACE(Client, Err, "ParseIntoVcdMapEntry: getCellAt failed for index %d err=%d", idx, err);
    return EINVAL;
  }
  // Only a missing value is refused: a present but empty one is an entry whose fields are all
  // absent.
  if (cell.value() == nullptr) {
    VEKT_TRACE(Client, Debug,
               "ParseIntoVcdMapEntry: No value found for the cell, non-existent entry");
    return EINVAL;
  }
  entry->entryVal.Clear();
  // ParseFromArray takes an int length, so a larger value is refused before the cast.
  if (cell.valLen() > INT_MAX ||
      !entry->entryVal.ParseFromArray(cell.value(), static_cast<int>(cell.valLen()))) {
    VEKT_TRACE(Client, Err, "ParseIntoVcdMapEntry: Failed to parse ClVcdMapEntryVal for index %d",
               idx);
    return EINVAL;
  }
  // Set last: a failed parse may leave some fields filled, and this flag tells readers to ignore
  // them.
  entry->exists = true;
  const ferrygateway::ClVcdMapEntryVal& val = entry->entryVal;
  VEKT_TRACE(Client, Debug, "ParseIntoVcdMapEntry: idx=%d objectId=%lu offset=%u len=%u deleted=%d",
             idx, val.has_objectid() ? val.objectid().id() : 0, val.offset(), val.len(),
             val.deleted());
  return 0;
}

}  // namespace vekt::fs
