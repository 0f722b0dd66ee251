// A column family's id to a text: the field path at which the family's part of a document is
// rooted, or, for some users, the family's name.
//
// Two uses. As an unshared view over a table's own id-to-path table, built on one thread to decode
// one row, taking no lock. As a shared map that a metadata refresh changes with InsertOrReplace
// while readers look ids up: every operation then takes the map's read-write lock itself, and a
// reader keeps the text by copying it (LookupCopy), for a replace or a reset frees the old text.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "format/document/family_split.h"

namespace vekt::fs {

class CfIdPathMap {
 public:
  // `table` must outlive the map, which never frees it. With `shared`, every operation locks.
  CfIdPathMap(bool shared, IdToJsonPath* table) : shared_(shared), cfIdToPath_(table) {}
  CfIdPathMap(const CfIdPathMap&) = delete;
  CfIdPathMap& operator=(const CfIdPathMap&) = delete;

  // The id's text, or null. The pointer stays good until the id is replaced or the map reset:
  // readers of a shared map use LookupCopy.
  const std::string* Lookup(int32_t key) const;
  // The id's text, copied under the lock; false when the id is absent.
  bool LookupCopy(int32_t key, std::string* out) const;

  bool shared() const { return shared_; }

  // Stores `value` for `key`. An equal text changes nothing (`*inserted` false, nothing back); a
  // different one replaces the old, which comes back.
  std::optional<std::string> InsertOrReplace(int32_t key, std::string value, bool* inserted);

  // Removes every entry and its text, in one step: no reader sees a half-reset map.
  void Clear();

  uint32_t numBuckets() const;
  uint32_t size() const;

  // "isShare(S), size(N)" and a line per entry, bucket by bucket: "cfid(I), cfPath(P),
  // lookup(L:T)", T being what a lookup of I finds and L its length.
  std::string ToString() const;
  // The same without locking: the caller holds the lock.
  std::string ToStringInternal() const;

 private:
  class ReadGuard {
   public:
    explicit ReadGuard(const CfIdPathMap& map) : map_(map) {
      if (map_.shared_) map_.lock_.lock_shared();
    }
    ~ReadGuard() {
      if (map_.shared_) map_.lock_.unlock_shared();
    }

   private:
    const CfIdPathMap& map_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(CfIdPathMap& map) : map_(map) {
      if (map_.shared_) map_.lock_.lock();
    }
    ~WriteGuard() {
      if (map_.shared_) map_.lock_.unlock();
    }

   private:
    CfIdPathMap& map_;
  };

  const bool shared_;
  mutable std::shared_mutex lock_;  // Guards *cfIdToPath_ when shared_.
  IdToJsonPath* const cfIdToPath_;
};

}  // namespace vekt::fs
