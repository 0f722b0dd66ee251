// The counts of what a client's name caches have forgotten, apart from the caches, so that the
// options of an operation can carry them.
#pragma once

#include <cstdint>

namespace vekt::fs {

// How many times names were forgotten in the dirent cache (LookupCache::Forgets).
enum class NameForgets : uint64_t {};
// How many times whole paths were forgotten in the fid cache (FidCache::Forgets).
enum class PathForgets : uint64_t {};

// Both, as read together before a lookup asks (FileCaches::forgets()).
struct CacheForgets {
  NameForgets names;
  PathForgets paths;
};

}  // namespace vekt::fs
