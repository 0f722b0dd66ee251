#include "minicluster/model/rows.h"

#include <algorithm>

namespace vekt::fs::minicluster {
namespace {

// Repeated message fields have no insert.
template <typename Field, typename Value>
Value& InsertAt(Field& field, int index, Value value) {
  *field.Add() = std::move(value);
  for (int i = field.size() - 1; i > index; --i) field.SwapElements(i, i - 1);
  return field[index];
}

StoredFamily& FamilyOf(RowRecord& row, int32_t id) {
  auto& families = *row.mutable_families();
  const auto at = std::ranges::find_if(families, [&](const auto& f) { return f.id() >= id; });
  if (at != families.end() && at->id() == id) return *at;
  StoredFamily family;
  family.set_id(id);
  return InsertAt(families, static_cast<int>(at - families.begin()), std::move(family));
}

StoredColumn& ColumnOf(StoredFamily& family, std::string_view name) {
  auto& columns = *family.mutable_columns();
  const auto at = std::ranges::find_if(columns, [&](const auto& c) { return c.name() >= name; });
  if (at != columns.end() && at->name() == name) return *at;
  StoredColumn column;
  column.set_name(std::string(name));
  return InsertAt(columns, static_cast<int>(at - columns.begin()), std::move(column));
}

template <typename Doomed>
void EraseCells(StoredColumn& column, Doomed doomed) {
  auto& cells = *column.mutable_cells();
  cells.erase(std::remove_if(cells.begin(), cells.end(), doomed), cells.end());
}

void Delete(StoredColumn& column, const Cell& cell) {
  if (cell.type == CellType::kDeleteAll) {
    EraseCells(column, [&](const StoredCell& stored) { return stored.time() <= cell.time; });
  } else {
    EraseCells(column, [&](const StoredCell& stored) { return stored.time() == cell.time; });
  }
}

void Insert(StoredColumn& column, const Cell& cell) {
  Delete(column, {.type = CellType::kDeleteExact, .time = cell.time});
  auto& cells = *column.mutable_cells();
  const auto at = std::ranges::find_if(
      cells, [&](const StoredCell& stored) { return stored.time() < cell.time; });
  StoredCell stored;
  stored.set_type(static_cast<int32_t>(cell.type));
  stored.set_time(cell.time);
  stored.set_payload(cell.payload);
  InsertAt(cells, static_cast<int>(at - cells.begin()), std::move(stored));
}

void DropEmpty(RowRecord& row) {
  for (StoredFamily& family : *row.mutable_families()) {
    auto& columns = *family.mutable_columns();
    columns.erase(std::remove_if(columns.begin(), columns.end(),
                                 [](const StoredColumn& c) { return c.cells().empty(); }),
                  columns.end());
  }
  auto& families = *row.mutable_families();
  families.erase(std::remove_if(families.begin(), families.end(),
                                [](const StoredFamily& f) { return f.columns().empty(); }),
                 families.end());
}

}  // namespace

void ApplyCells(RowRecord& row, int32_t id, const FamilyCells& cells) {
  StoredFamily& family = FamilyOf(row, id);
  for (const Cell& cell : cells.rowCells) {
    if (!cell.IsDelete()) continue;
    for (StoredColumn& column : *family.mutable_columns()) Delete(column, cell);
  }
  for (const Column& written : cells.columns) {
    StoredColumn& column = ColumnOf(family, written.name);
    for (const Cell& cell : written.cells) {
      if (cell.IsDelete()) Delete(column, cell);
    }
    for (const Cell& cell : written.cells) {
      if (!cell.IsDelete() && cell.type != CellType::kMap) Insert(column, cell);
    }
  }
  DropEmpty(row);
}

FamilyCells ReadFamily(const StoredFamily& family, const ReadLimits& limits) {
  FamilyCells read;
  for (const StoredColumn& column : family.columns()) {
    if (!limits.columns.empty() && std::ranges::count(limits.columns, column.name()) == 0) continue;
    Column out{.name = column.name()};
    for (const StoredCell& cell : column.cells()) {
      if (cell.time() < limits.minTime || cell.time() > limits.maxTime) continue;
      if (static_cast<int>(out.cells.size()) == std::max(limits.maxVersions, 1)) break;
      out.cells.push_back({.type = static_cast<CellType>(cell.type()),
                           .time = cell.time(),
                           .payload = cell.payload()});
    }
    if (!out.cells.empty()) read.columns.push_back(std::move(out));
  }
  return read;
}

const StoredFamily* FindFamily(const RowRecord& row, int32_t id) {
  const auto at = std::ranges::find(row.families(), id, &StoredFamily::id);
  return at == row.families().end() ? nullptr : &*at;
}

const StoredCell* Newest(const RowRecord& row, int32_t id, std::string_view name) {
  const StoredFamily* family = FindFamily(row, id);
  if (!family) return nullptr;
  for (const StoredColumn& column : family->columns()) {
    if (column.name() == name && !column.cells().empty()) return &column.cells(0);
  }
  return nullptr;
}

void SetNewest(RowRecord& row, int32_t id, std::string_view name, int64_t time, std::string value) {
  Insert(ColumnOf(FamilyOf(row, id), name),
         {.type = CellType::kBinary8, .time = time, .payload = std::move(value)});
}

}  // namespace vekt::fs::minicluster
