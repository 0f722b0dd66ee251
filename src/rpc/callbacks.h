// Callback types that the RPC layer and its front share with their callers.
#pragma once

#include <sys/uio.h>

#include <cstdint>

namespace vekt::fs {

// Provides the buffers for the bulk data of a reply, once the reply message is parsed. Runs on the
// server thread. `moreToRead` is the number of bytes still to come; the callback may replace the
// array and its count.
using RpcIovSetupCallback = void(void* arg, int moreToRead, bool hasRdmaPayload, int* outIovlen,
                                 iovec** outIov);

// Takes the bytes of a reply message instead of having them parsed. Runs on the server thread;
// `data` is valid only during the call.
using JavaEnvAllocCallback = void(int len, uint8_t* data, void* arg);

// Parses a reply message in the caller's own way, in place of the generic parse into the call's
// response; false refuses the reply as a failed parse would. Runs where that parse would, before
// the bulk data is set up; `data` is valid only during the call.
using RpcReplyParseCallback = bool(void* arg, const uint8_t* data, int len);

// A completion that runs on a thread attached to the JVM; `env` is that thread's JNIEnv.
using JniCallback = void(void* env, void* arg, int err);

// Hands an incoming call to the program that embeds the library. Runs on the server thread. The
// binding and the call context travel as opaque handles.
using RpcThrUpCallFunc = void(uint32_t serverIdx, uint64_t binding, uint64_t context, int programId,
                              int procedureId, uint8_t* msg, int msgLen);

}  // namespace vekt::fs
