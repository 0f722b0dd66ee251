// The bucket and account operations of an embedding server, as a server that links the library
// calls them (and through the fields createBucket to deleteAccount of dizFileClientCalls).
//
// Each checks its arguments on the caller's thread and refuses through `cb` before it returns:
// EINVAL for a 0 handle or a missing text, EBADF for a handle that GetFileSystem did not deliver,
// ENAMETOOLONG for a name of 64 bytes or more (a parent path of 1024 or more), EBADE for account
// properties that do not parse, ESRCH when no executor thread runs. Otherwise `*errRespPtr` points,
// before the call returns, at a text that is empty or, after a failure, says what failed; it is
// valid until `cb` returns. The operation runs on an executor thread, and `cb` is called there.
#pragma once

#include <cstdint>

#include "base/callback.h"
#include "vekt/export.h"

namespace vekt::fs {

// `parent` may be null: ZIVU then places the bucket. `*isStorageOptimizedEC` is written before
// `cb`.
VEKT_EXPORT void CreateS3Bucket(uint64_t fs, const char* parent, const char* bucketName,
                                const char* domainName, const char* accountName, uint32_t accountId,
                                bool worm, uint64_t onwerUid, bool* isStorageOptimizedEC,
                                char** errRespPtr, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void RemoveS3Bucket(uint64_t fs, const char* bucketName, const char* domainName,
                                char** errRespPtr, CallbackFunc* cb, void* cbArg);
// `accountPropsBuf` holds a serialized S3AccountProperties; 0 bytes are the empty message.
VEKT_EXPORT void CreateS3Account(uint64_t fs, const char* domainName, const char* accountName,
                                 const void* accountPropsBuf, int accountPropsLen,
                                 char** errRespPtr, CallbackFunc* cb, void* cbArg);
VEKT_EXPORT void DeleteS3Account(uint64_t fs, const char* domainName, const char* accountName,
                                 char** errRespPtr, CallbackFunc* cb, void* cbArg);

}  // namespace vekt::fs
