// The optional arguments of the operations that make entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vekt::fs {

struct VekClntFileAttr;

struct CreateOptions {
  std::string_view path = {};            // The file's own absolute path, for the fid cache.
  VekClntFileAttr* respFattr = nullptr;  // Filled whenever an inode is returned.
  uint64_t* nameSizeInBytes = nullptr;   // Receives the size of the entry's container.
};

struct MkdirOptions {
  int mask = 0;  // CompressBit and ChunkSizeBit; what it does not select is inherited.
  int mode = 0777;
  bool compress = false;
  uint64_t chunkSize = 0;
  bool isBucketDir = false;
  std::string* trailpath = nullptr;     // Receives where a link into another cluster leads.
  uint64_t* nameSizeInBytes = nullptr;  // Receives the size of the entry's container.
};

}  // namespace vekt::fs
