// What the Java natives that add, set, remove and print the security policies of a tree share: the
// list of ids that Java gives, put in order, and the callbacks of the walk over the tree. Each
// callback works on one entry and keeps nothing between entries; it stores a set only when it
// differs from the entry's.
#pragma once

#include <cstdint>

namespace vekt::fs {

struct DirEntryCtx;

// The ids that the changing callbacks apply: ascending and without duplicates. The set callback
// also takes no ids at all, which leaves each entry without policies.
struct SecurityPoliciesCbArg {
  const uint32_t* ids = nullptr;
  uint32_t idsLen = 0;
};

// Writes the `idsLen` ids (at least 1) to `resIds` in ascending order as unsigned numbers, and
// returns 0, or EINVAL when two are equal (each such pair is traced).
int sortAndCheckDuplicatePolicies(const int* ids, uint32_t idsLen, uint32_t* resIds);

// Callbacks of ReaddirIter; `cbarg` is a SecurityPoliciesCbArg, but for printPolicy. Each returns
// 0 or an errno. Add and set end the walk when the policy server refuses one of the requested ids.

// Prints the entry's path, followed by a blank and its policies' names when it has any.
int printPolicy(DirEntryCtx* ctx, void* cbarg);
int AddSecurityPoliciesCb(DirEntryCtx* ctx, void* cbarg);
int SetSecurityPoliciesCb(DirEntryCtx* ctx, void* cbarg);
int RemoveSecurityPoliciesCb(DirEntryCtx* ctx, void* cbarg);

}  // namespace vekt::fs
