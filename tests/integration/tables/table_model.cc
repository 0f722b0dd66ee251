#include "tests/integration/tables/table_model.h"

#include <cstring>

namespace vekt::soak {
namespace {

bool KeepsColumn(const TableRead& read, const std::string& column) {
  switch (read.filter) {
    case TableFilter::kColumnPrefix:
      return column.starts_with(read.argument);
    case TableFilter::kQualifier:
      return column == read.argument;
    default:
      return true;
  }
}

std::string Printable(const std::string& bytes) {
  std::string text;
  for (const char c : bytes.substr(0, 24)) {
    if (c >= ' ' && c <= '~') {
      text += c;
    } else {
      char hex[5];
      snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(c));
      text += hex;
    }
  }
  return bytes.size() > 24 ? text + "... (" + std::to_string(bytes.size()) + " bytes)" : text;
}

}  // namespace

std::string TableRead::FilterText() const {
  switch (filter) {
    case TableFilter::kPrefix:
      return "PrefixFilter('" + argument + "')";
    case TableFilter::kColumnPrefix:
      return "ColumnPrefixFilter('" + argument + "')";
    case TableFilter::kQualifier:
      return "QualifierFilter(=, 'binary:" + argument + "')";
    default:
      return {};
  }
}

std::string TableRead::ToString() const {
  std::string text = family.empty() ? "both families" : "family " + family;
  if (filter != TableFilter::kNone) text += " through " + FilterText();
  return text;
}

TableRow Read(const std::string& key, const TableRow& row, const TableRead& read) {
  TableRow seen;
  if (read.filter == TableFilter::kPrefix && !key.starts_with(read.argument)) return seen;
  if (read.family != "g") {
    for (const auto& [column, versions] : row.f) {
      if (KeepsColumn(read, column)) seen.f[column] = versions;
    }
  }
  if (read.family != "f") {
    for (const auto& [column, value] : row.g) {
      if (KeepsColumn(read, column)) seen.g[column] = value;
    }
  }
  return seen;
}

std::string Counter(int64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i));
  return bytes;
}

int64_t CounterValue(const std::string& bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8 && i < bytes.size(); ++i) {
    value |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  return static_cast<int64_t>(value);
}

std::string Difference(const TableRow& expected, const TableRow& actual) {
  for (const auto& [column, versions] : expected.f) {
    const auto found = actual.f.find(column);
    if (found == actual.f.end()) return "f:" + column + " is missing";
    for (const auto& [time, value] : versions) {
      const auto version = found->second.find(time);
      if (version == found->second.end()) {
        return "f:" + column + " lacks its version at " + std::to_string(time);
      }
      if (version->second != value) {
        return "f:" + column + " at " + std::to_string(time) + " holds " +
               Printable(version->second) + " in place of " + Printable(value);
      }
    }
    for (const auto& [time, value] : found->second) {
      if (!versions.contains(time)) {
        return "f:" + column + " has a version at " + std::to_string(time) + " that is not there";
      }
    }
  }
  for (const auto& [column, versions] : actual.f) {
    if (!expected.f.contains(column)) return "f:" + column + " is there but should not be";
  }
  for (const auto& [column, value] : expected.g) {
    const auto found = actual.g.find(column);
    if (found == actual.g.end()) return "g:" + column + " is missing";
    if (found->second != value) {
      return "g:" + column + " holds " + Printable(found->second) + " in place of " +
             Printable(value);
    }
  }
  for (const auto& [column, value] : actual.g) {
    if (!expected.g.contains(column)) return "g:" + column + " is there but should not be";
  }
  return {};
}

}  // namespace vekt::soak
