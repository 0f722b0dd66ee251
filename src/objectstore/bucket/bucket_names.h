// Which names a bucket may have. Pure functions: nothing is sent and no state is read.
#pragma once

#include <cstddef>

namespace vekt::fs {

// True for an acceptable name. Else false, with the reason in `errString` (at most `maxErrLen`
// bytes with its NUL). The rules, the first failing one deciding: 1 to 4095 bytes; not starting
// with "vekt."; only [a-z0-9.-]; not "." or ".." (they would name the parent or its parent); not a
// numeric IPv4 address. `bucketName` must not be null.
bool isBucketNameValid(const char* bucketName, char* errString, size_t maxErrLen);

// True for a numeric IPv4 or IPv6 address text; host names are not resolved.
bool isValidIPAddress(const char* ip);

}  // namespace vekt::fs
