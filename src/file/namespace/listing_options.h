// What a listing is asked for, and what it gives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "file/inode/file_attr.h"
#include "file/path/cache_forgets.h"

namespace vekt::fs {

// A record's `offset` is the cookie from which a listing goes on after it. One whose entry came
// without attributes has only that and its name.
using DirRecords = std::vector<std::unique_ptr<VekClntFileAttr>>;

struct ReaddirPage {
  uint64_t cookie = 0;
  uint32_t bufsize = 0;  // Bytes.
};

struct ReaddirOptions {
  bool showVols = false;  // Give a volume link its own type and `volAttr`.
  bool showHidden = false;
  bool dontCacheFids = false;
  bool needsChildAttrs = true;
  uint32_t numEntries = 0;  // The most in one page; 0 is 16384.
  // Only this page, "." and ".." included, in place of the whole directory without them.
  std::optional<ReaddirPage> page = {};
  // The caches' forgets as the lookup that found the directory read them before it began
  // (LookupOptions::asked): the paths under `dirname` are stored only if nothing was forgotten
  // since, as the directory may no longer be at `dirname`. None: as read before each page, for a
  // caller that knows the directory is there.
  std::optional<CacheForgets> asked = {};
};

struct ReaddirLiteOptions {
  bool showHidden = false;
  uint32_t count = 0;  // Records to add; 0 is all that are left.
  uint64_t cookie = 0;
  bool needChildAttrs = false;
  bool dirOnlyAttrs = false;
  bool lite = false;
};

}  // namespace vekt::fs
