// What a get or scan reads of a row, and the row of a C mutation: families in the order first
// added, each with its cells, plus a time range and a version limit. Owns its families and their
// cells; names, qualifiers and documents stay the caller's and must outlive it. One thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "table/request/api_common.h"
#include "table/request/request_arena.h"

namespace vekt::fs {

class VektCColumnFamily;
class VektCKeyValue;

// The bounds that mean "none".
inline constexpr int64_t kNoMinStamp = INT64_MIN + 1;
inline constexpr int64_t kNoMaxStamp = INT64_MAX;

class VektCRowConstraint : public ApiCommonRowConstraint {
 public:
  using FamilyList = std::vector<VektCColumnFamily*, RequestAllocator<VektCColumnFamily*>>;

  // With `arena`, which must outlive it, the families, their cells and the lists of both take
  // their room from it; else from the heap.
  explicit VektCRowConstraint(RequestArena* arena = nullptr)
      : columnFamilies_(RequestAllocator<VektCColumnFamily*>(arena)) {}
  VektCRowConstraint(const VektCRowConstraint&) = delete;
  VektCRowConstraint& operator=(const VektCRowConstraint&) = delete;
  ~VektCRowConstraint() override;

  // Adds the family named by the bytes (family, familyLen) unless present, and the qualifier to it
  // unless null, empty or present. With `cfIdValid`, sets the family's id and document (data,
  // size), over any it had.
  void addColumn(const char* family, size_t familyLen, const uint8_t* qual, size_t qualLen,
                 bool cfIdValid, int cfId, const char* data, uint32_t size);

  // Appends a new cell with this qualifier to the family named by exactly these bytes, made at the
  // end when there is none, and returns it for its value and version; cells are never merged.
  VektCKeyValue* fileCell(const char* family, size_t familyLen, const uint8_t* qual,
                          size_t qualLen);

  void setNumVersions(int n) {
    numVersions_ = n;
    setMaxVersions = true;
  }
  // Exactly the versions written at `ts`, [ts, ts + 1). At INT64_MAX the upper bound saturates to
  // "none", which still reads only the cells stamped INT64_MAX.
  void setTimeStamp(int64_t ts) { setTimeRange(ts, ts == INT64_MAX ? kNoMaxStamp : ts + 1); }
  // [lower, upper). The exported functions refuse negative times before they get here.
  void setTimeRange(int64_t lower, int64_t upper) {
    minStamp_ = lower;
    maxStamp_ = upper;
  }

  int getNumVersions() const { return numVersions_; }
  int64_t getMinStamp() const { return minStamp_; }
  int64_t getMaxStamp() const { return maxStamp_; }
  uint32_t getNumColumnFamilies() const { return static_cast<uint32_t>(columnFamilies_.size()); }
  // The cells of all families, as fileCell and addColumn have added them.
  uint32_t getNumCells() const { return numCells_; }
  // Null at or past getNumColumnFamilies().
  VektCColumnFamily* getColumnFamily(uint32_t index) const {
    return index < columnFamilies_.size() ? columnFamilies_[index] : nullptr;
  }
  // For reordering only (no cell is added or taken away there); the constraint keeps owning its
  // families.
  FamilyList& mutableFamilies() { return columnFamilies_; }
  // The family with exactly this name, or null.
  VektCColumnFamily* findFamily(const char* family, size_t familyLen) const;

  // Families go out by id, which callers resolve from names first.
  void encodeRowConstraintMsg(RowConstraint* msg, bool isJson, bool isRunnel) const override;
  void debugPrint() const;

 private:
  // A new empty family at the end of the list.
  VektCColumnFamily* AddFamily(const char* family, size_t familyLen);

  FamilyList columnFamilies_;
  int64_t minStamp_ = kNoMinStamp;
  int64_t maxStamp_ = kNoMaxStamp;
  int numVersions_ = 0;
  uint32_t numCells_ = 0;  // Beside numVersions_, which it would be padding for.
};

}  // namespace vekt::fs
