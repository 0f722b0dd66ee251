// The filters that gets and scans carry, as the table service runs them.
//
// A filter travels as a FilterMsg: eight hexadecimal digits that name its class and the class's
// own message. Lists and wrappers hold further FilterMsgs, compare filters a comparator in the
// same kind of envelope. These are read here from the wire messages alone.
//
// A filter meets a row in stages: its key, then each cell that the row's constraint reads, by
// family, column and newest version first, then the cells let through, then the row as a whole.
// Cells are judged before the
// constraint's count of versions is applied, so only the versions a filter lets through count.
// A row left without cells is dropped. Once a filter says that no later row can pass, a scan ends
// there, and the row during which it said so is dropped.
//
// One tree serves one get row or one scan request, on the request's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "minicluster/model/cells.h"
#include "minicluster/store/records.pb.h"
#include "proto/dbfilters.pb.h"

namespace vekt::fs::minicluster {

// Lists and wrappers nested deeper than this are refused.
inline constexpr int kMostFilterDepth = 100;

// What a filter makes of one cell.
enum class CellVerdict {
  kInclude,
  kSkip,        // This version only.
  kNextColumn,  // The rest of the column.
  kNextRow,     // The rest of the family: each family's cells are read apart, as in a store.
};

struct CellView {
  int32_t family;
  std::string_view column;
  const Cell& cell;
};

class TableFilter {
 public:
  virtual ~TableFilter() = default;

  // At the start of each row.
  virtual void Reset() {}
  // True once no later row can pass.
  virtual bool AllRemaining() { return false; }
  // True to drop the row by its key alone.
  virtual bool DropRowKey(std::string_view /*key*/) { return false; }
  // Whether the key alone decides, as it must for rows stored as documents.
  virtual bool KeysOnly() const { return false; }
  virtual CellVerdict Judge(const CellView& /*cell*/) { return CellVerdict::kInclude; }
  // Changes a cell that the last Judge included.
  virtual void Transform(Cell& /*cell*/) {}
  // After the cells, with what the filter let through of the row: for a filter whose verdict on
  // a cell waits for cells that come after it.
  virtual void KeepRowCells(std::vector<std::pair<int32_t, FamilyCells>>& /*families*/) {}
  // After the cells: true to drop the row.
  virtual bool DropRow() { return false; }
  // The message again, with the state that the next request of a scan is to carry.
  virtual FilterMsg State() const = 0;
};

// The filter of a message, whose column families are named as in `table`. Refuses with EINVAL a
// class it does not know, a state or comparator that does not read, and nesting deeper than
// kMostFilterDepth; with EOPNOTSUPP a class it knows but does not run.
std::unique_ptr<TableFilter> ReadFilter(const FilterMsg& message, const TableRecord& table);

// The filter of a message that holds no other filter (ReadFilter's part).
std::unique_ptr<TableFilter> ReadLeafFilter(const FilterMsg& message, const TableRecord& table);

// Runs one row through `filter`. `families` holds the cells that the constraint reads, with all
// their versions; what is left is what the filter lets through, at most `maxVersions` of each
// column. False if the row is dropped.
bool PassRow(TableFilter& filter, std::string_view key,
             std::vector<std::pair<int32_t, FamilyCells>>& families, int maxVersions);

}  // namespace vekt::fs::minicluster
