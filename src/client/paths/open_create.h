// Opening and creating by path.
#pragma once

#include <cstdint>
#include <memory>

#include "cluster/fid.h"
#include "file/handle/inode_plus.h"
#include "file/namespace/entry_options.h"
#include "vekt/export.h"

namespace vekt::fs {

// Opens a regular file; its client() may be another cluster's. Null on failure. `perr`, if given,
// receives 0 or the errno. The caller checks access and sets the page cache up.
VEKT_EXPORT std::unique_ptr<InodePlus> open(VekClient* client, hdfsStreamType stream,
                                            const char* name, int* perr);

struct CreateArgs {
  int mask = 0;     // ChunkSizeBit to apply `blockSize`.
  int mode = 0644;  // New parents get it too, with 0300 added.
  bool overwrite = false;
  uint64_t blockSize = 0;
  uint64_t* nameSizeInBytes = nullptr;       // Receives the size of the entry's container.
  const VekClntFileAttr* devAttr = nullptr;  // Makes this device in place of a file.
  hdfsStreamType stream = OUTPUT_STREAM;
};

// Makes a file and its missing parents, and opens it as above. An existing regular file is emptied
// with `overwrite`; otherwise a name that is taken gives EEXIST, or EISDIR. A device has no stream.
VEKT_EXPORT std::unique_ptr<InodePlus> create(VekClient* client, const char* name,
                                              const CreateArgs& args, int* perr);

// Makes a directory and its missing parents; one that exists counts as made. 0 or an errno.
[[nodiscard]] VEKT_EXPORT int mkdirs(VekClient* client, const char* name, MkdirOptions options);

// 0, EACCES or the error of asking. For a stream, pass its own client.
[[nodiscard]] VEKT_EXPORT int hasAccess(VekClient* client, const Fid& fid, uint32_t accessBits);

// `mode` without the configured umask.
VEKT_EXPORT int getModeBits(int mode);

extern "C" VEKT_EXPORT hdfsStreamType getFileTypeFromFlags(int flags);

}  // namespace vekt::fs
