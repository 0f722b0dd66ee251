// The cells of stored rows: what a write changes and what a read returns.
//
// Deletes take effect at once and are not kept: a delete of the row or of a column removes the
// versions at or before its time, an exact delete the version at its time. A new version replaces
// one of the same time. Versions are kept newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minicluster/model/cells.h"
#include "minicluster/store/records.pb.h"

namespace vekt::fs::minicluster {

// Applies what a client wrote to one family of the row.
void ApplyCells(RowRecord& row, int32_t family, const FamilyCells& cells);

// Drops from each column of the family all but its `versions` newest versions.
void KeepNewest(RowRecord& row, int32_t family, size_t versions);

// Which of a family's cells a read returns.
struct ReadLimits {
  int64_t minTime = INT64_MIN;  // Both ends belong to the range.
  int64_t maxTime = INT64_MAX;
  int maxVersions = 1;
  const google::protobuf::RepeatedPtrField<std::string>* columns = nullptr;  // Null: all of them.
};

// Empty columns are left out; so is a family left without columns.
FamilyCells ReadFamily(const StoredFamily& family, const ReadLimits& limits);
// The same cells, written as WriteCells writes them, onto the end of `out`. Nothing, and false,
// for a family left without columns.
bool AppendFamily(const StoredFamily& family, const ReadLimits& limits, std::string& out);

// One version of a row where the store keeps it: views into its record.
struct StoredVersion {
  int32_t family = 0;
  std::string_view column;
  std::string_view value;  // As a reply carries it, but for the last-of-list bit.
};
// A family's versions in the store's order (by column, newest first), written onto the end of
// `out` as AppendFamily writes the same cells; EIO for a version that does not read.
bool AppendVersions(std::span<const StoredVersion> family, const ReadLimits& limits,
                    std::string& out);

const StoredFamily* FindFamily(const RowRecord& row, int32_t family);
// The newest version of a column, if it has one.
std::optional<StoredCell> Newest(const RowRecord& row, int32_t family, std::string_view column);
// Its payload alone, as a view into the row.
std::optional<std::string_view> NewestPayload(const RowRecord& row, int32_t family,
                                              std::string_view column);

// Sets the newest version of a column, at `time`.
void SetNewest(RowRecord& row, int32_t family, std::string_view column, int64_t time,
               std::string value);

// The row with each family's cells listed by column as well, as a test inspects it.
RowRecord Shown(const RowRecord& row);

}  // namespace vekt::fs::minicluster
