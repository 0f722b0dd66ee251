// What a node tells of a call from its request's bytes alone, before its procedure parses it:
// which object a write writes, and whether the call may hold the RPC thread for long. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/common.pb.h"
#include "rpc/front/rpc_thr.h"

namespace vekt::fs::minicluster {

// The value that a parse of `message` would give a varint field of its own (the last one that it
// holds, 0 for none); none for a message that does not read.
std::optional<uint64_t> VarintField(std::span<const uint8_t> message, int number);
// The bytes of a length-delimited field of `message`; none for a message that does not read,
// lacks the field or holds it more than once.
std::optional<std::string_view> BytesField(std::span<const uint8_t> message, int number);

bool IsFileWrite(const IncomingCall& call);
// The object that a file write writes, as its fid and as a name; none for any other call or a
// request that does not read.
std::optional<FidMsg> WrittenFid(const IncomingCall& call);
std::optional<std::string> WrittenObject(const IncomingCall& call);
// A write of many blocks, worth a worker's time.
bool IsLargeWrite(const IncomingCall& call);
// The 8 KiB blocks [first, end) of its object that a file write touches; all of them for a request
// whose offset or count does not read.
struct BlockSpan {
  uint64_t first = 0;
  uint64_t end = UINT64_MAX;
  bool Overlaps(const BlockSpan& other) const { return first < other.end && other.first < end; }
};
BlockSpan WrittenBlocks(const IncomingCall& call);
// A message fetch that may wait for rows.
bool IsWaitingFetch(const IncomingCall& call);
// A call that others should not wait behind on the RPC thread.
bool MayRunLong(const IncomingCall& call);
// A get of a table's rows: a read of a few rows that neither writes nor waits.
bool IsTableGet(const IncomingCall& call);

}  // namespace vekt::fs::minicluster
