// The status of a reply that a caller handles as bytes: the raw forms of the asynchronous senders
// read it from the bytes by program and procedure. Stateless; any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>

#include "vekt/export.h"

namespace vekt::fs {

// One decoder for each procedure whose raw replies a sender understands.
struct StatusDecoder {
  uint16_t procId;
  int (*decode)(std::span<const uint8_t> reply);
};

// The reply's `status`, 0 when absent; EPROTO when the bytes do not parse as a `Reply`.
template <typename Reply>
int DecodeStatus(std::span<const uint8_t> reply) {
  Reply message;
  if (!message.ParseFromArray(reply.data(), static_cast<int>(reply.size()))) return EPROTO;
  return message.status();
}

// EPROTONOSUPPORT, traced, for a procedure that `table` lacks; `program` names it in the trace.
VEKT_EXPORT int DecodeStatusIn(std::span<const StatusDecoder> table, const char* program,
                               uint16_t procId, std::span<const uint8_t> reply);

// EPROTONOSUPPORT, traced, for a program that no sender decodes.
VEKT_EXPORT int UnknownProgramStatus(uint16_t progId);

// Programs 28 and 35, the file servers and the table service.
VEKT_EXPORT int FileServerReplyStatus(uint16_t progId, uint16_t procId,
                                      std::span<const uint8_t> reply);
// Whether a raw request of program 28 or 35 goes to the container's master.
VEKT_EXPORT bool IsFileServerUpdateOp(uint16_t progId, uint16_t procId);

// Programs 2345, 5001 and 6001, which the ZIVU nodes serve.
VEKT_EXPORT int ZivuReplyStatus(uint16_t progId, uint16_t procId, std::span<const uint8_t> reply);

}  // namespace vekt::fs
