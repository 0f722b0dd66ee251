#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cluster/fid.h"
#include "file/path/cache_forgets.h"
#include "vekt/export.h"

namespace vekt::fs {

enum LinkType : uint8_t { NO_LNK, VOL_LNK, SYM_LNK, S3BUCKET };

// Directory entries seen in the last five seconds, each for the one user who saw it. Thread-safe;
// lookups share the lock.
class VEKT_EXPORT LookupCache {
 public:
  struct DirEnt {
    Fid cfid;
    LinkType link = NO_LNK;
    bool linkResolved = false;  // Of a volume link: cfid is the volume's root, not the link.
    uint32_t uid = 0;
  };

  // How far a path is known.
  struct Prefix {
    Fid fid;
    std::string_view leftover;  // The end of the path, from its first unknown component.
    int vollinks = 0;
    bool found = false;  // If not, `fid` is the start.
  };

  // How many times names were forgotten (Remove, RemovePath). A lookup reads it as it begins, and
  // stores what it was answered only if no name was forgotten since: the answer may be older than
  // the forget, and would bring back what it removed.
  using Forgets = NameForgets;

  // A disabled cache stores nothing.
  explicit LookupCache(bool enabled);
  // Empties the cache and stores nothing from now on.
  void Disable();

  Forgets forgets() const { return Forgets{forgets_.load(std::memory_order_acquire)}; }

  // For what is known to be true now, such as a name just made.
  void Insert(const Fid& pfid, std::string_view cname, const DirEnt& entry);
  // For an answer to a lookup that began when the cache had counted `asked`: nothing is stored if
  // a name was forgotten since.
  void Insert(const Fid& pfid, std::string_view cname, const DirEnt& entry, Forgets asked);
  void Remove(const Fid& pfid, std::string_view cname);
  // The same for a lookup that began at `*asked` and takes back a name that it was told itself:
  // when no other name was forgotten since, `*asked` counts this forget too, so that the lookup
  // still stores what it is told from here on.
  void Remove(const Fid& pfid, std::string_view cname, Forgets* asked);
  // Removes every component of `path`, for as far as the cache can follow it.
  void RemovePath(const Fid& pfid, std::string_view path);

  // Stops before a symbolic link, and before an entry that is too old or another user's, which it
  // removes.
  Prefix LookupPath(const Fid& pfid, std::string_view path, uint32_t uid,
                    bool stopAtBucket = false);

  // Removes the old entries from the next seventeenth of the cache.
  void ScanStaleEntries();

  size_t size();

 private:
  template <typename Name>
  struct KeyOf {
    Fid pfid;
    Name cname;

    template <typename Other>
    bool operator==(const KeyOf<Other>& other) const {
      return pfid == other.pfid && cname == other.cname;
    }
  };
  using Key = KeyOf<std::string>;
  using KeyView = KeyOf<std::string_view>;

  struct KeyHash {
    using is_transparent = void;
    template <typename Name>
    size_t operator()(const KeyOf<Name>& key) const {
      return std::hash<Fid>()(key.pfid) ^ std::hash<std::string_view>()(key.cname);
    }
  };

  struct Stored : DirEnt {
    uint64_t insertTime = 0;  // CoarseMonotonicMillis.
  };

  void InsertLocked(const Fid& pfid, std::string_view cname, const DirEnt& entry);
  void RemoveIfUnusable(const KeyView& key, uint32_t uid);
  void ScanStaleEntriesLocked(size_t buckets);

  std::atomic<bool> cacheEnabled_;
  std::shared_mutex rwlock_;  // Guards the rest.
  // Changed only with rwlock_ held exclusively, so that an insert that holds it sees every forget
  // that could have removed its entry.
  std::atomic<uint64_t> forgets_ = 0;
  std::unordered_map<Key, Stored, KeyHash, std::equal_to<>> entries_;
  size_t lastScanBucket_ = 0;
  size_t sweepAtSize_;
};

}  // namespace vekt::fs
