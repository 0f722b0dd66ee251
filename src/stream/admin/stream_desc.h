// A stream descriptor: which are accepted, and what a stream's table takes from one.
#pragma once

#include <cstdint>
#include <string>

namespace vekt::fs {

class RunnelStreamDescriptor;
class TableAttr;
class SchemaFamily;

// Checks the descriptor's counts, ttl, compaction setting and millisecond limits in a fixed order
// and writes one Err trace naming the first rule broken. Nothing else in it is looked at.
[[nodiscard]] bool IsValidStreamDesc(const RunnelStreamDescriptor* desc);

// The messages family's ttl in milliseconds for a ttl in seconds; a ttl too long to be held in
// milliseconds is held as the longest there is.
int64_t StreamTtlMillis(int64_t ttlsecs);

// The number of split keys of a new stream's table: the default partition count, 1 when unset.
int32_t StreamSplitKeyCount(const RunnelStreamDescriptor& desc);

// The split key of partition `feedId`: the row-key type byte, the partition prefix and its number.
std::string StreamSplitKey(uint32_t feedId);

// The table attributes of a new stream: the descriptor's own attributes, client compression when
// set, and the fixed values every stream's table has.
void FillStreamTableAttr(const RunnelStreamDescriptor& desc, TableAttr* attr);

// The messages family's schema fields that come from the descriptor: compression and ttl, each only
// when set.
void FillStreamMessagesFamily(const RunnelStreamDescriptor& desc, SchemaFamily* family);

}  // namespace vekt::fs
