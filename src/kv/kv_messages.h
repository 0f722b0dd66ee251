// What the blocking and asynchronous forms of a key-value table share: the request of one
// mutation and the copy of a looked-up value into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cluster/fid.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

// One insertion of `value`, or with no value a removal, of `key` in `store`, with `creds`: the
// request carries that mutation and nothing else, and `setop` is written either way.
void FillKvMutation(Fid store, const KvStoreKey& key, const std::span<const uint8_t>* value,
                    const CredentialsMsg& creds, KvStoreMultiopRequest* request);

// The lookup of `key` in `store` with `creds`.
void FillKvLookup(Fid store, const KvStoreKey& key, const CredentialsMsg& creds,
                  KvstoreLookupRequest* request);

// Sets `*length` to the value's size. ERANGE, with the buffer untouched, if the value is longer
// than `*length` was; else copies it out and returns 0.
[[nodiscard]] int CopyValueOut(const std::string& value, void* buffer, size_t* length);

}  // namespace vekt::fs
