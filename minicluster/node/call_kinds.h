// What a node tells of a call from its request's bytes alone, before its procedure parses it:
// which object a write writes, and whether the call may hold the RPC thread for long. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/front/rpc_thr.h"

namespace vekt::fs::minicluster {

// The value that a parse of `message` would give a varint field of its own (the last one that it
// holds, 0 for none); none for a message that does not read.
std::optional<uint64_t> VarintField(std::span<const uint8_t> message, int number);
// The bytes of a length-delimited field of `message`; none for a message that does not read,
// lacks the field or holds it more than once.
std::optional<std::string_view> BytesField(std::span<const uint8_t> message, int number);

bool IsFileWrite(const IncomingCall& call);
// The object that a file write writes; none for any other call or a request that does not read.
std::optional<std::string> WrittenObject(const IncomingCall& call);
// A write of many blocks, worth a worker's time.
bool IsLargeWrite(const IncomingCall& call);
// A message fetch that may wait for rows.
bool IsWaitingFetch(const IncomingCall& call);
// A call that others should not wait behind on the RPC thread.
bool MayRunLong(const IncomingCall& call);

}  // namespace vekt::fs::minicluster
