// The optional arguments of the operations that make entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "file/path/cache_forgets.h"

namespace vekt::fs {

struct VekClntFileAttr;

struct CreateOptions {
  std::string_view path = {};            // The file's own absolute path, for the fid cache.
  VekClntFileAttr* respFattr = nullptr;  // Filled whenever an inode is returned.
  uint64_t* nameSizeInBytes = nullptr;   // Receives the size of the entry's container.
  // The caches' forgets as the lookup of the parent began (MkdirOptions::asked): the path is stored
  // only if nothing was forgotten since, as the parent may no longer be where it was found. None:
  // as read before the request is sent.
  std::optional<CacheForgets> asked = {};
};

struct MkdirOptions {
  int mask = 0;  // CompressBit and ChunkSizeBit; what it does not select is inherited.
  int mode = 0777;
  bool compress = false;
  uint64_t chunkSize = 0;
  bool isBucketDir = false;
  std::string* trailpath = nullptr;     // Receives where a link into another cluster leads.
  uint64_t* nameSizeInBytes = nullptr;  // Receives the size of the entry's container.
  // Of a traversal that makes a path's directories: receives the caches' forgets as it read them
  // before it read a cache or asked a server, for a caller that stores a path below the directory.
  CacheForgets* asked = nullptr;
};

}  // namespace vekt::fs
