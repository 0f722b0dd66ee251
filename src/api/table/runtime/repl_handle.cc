#include "api/table/runtime/repl_handle.h"

#include <memory>
#include <utility>

#include "api/table/runtime/repl_lists.h"
#include "proto/common.pb.h"

namespace vekt::db {
namespace {

// The family before the first colon and whatever follows it; without a colon, no qualifier.
std::pair<std::string_view, std::string_view> Split(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

// The descriptor's compressions and what travels for each, one table for both directions.
struct Compression {
  hb_compression_type_t api;
  fs::FileCompressionType wire;
};
constexpr Compression kCompressions[] = {
    {off, fs::FCT_OFF}, {lzf, fs::FCT_LZF}, {lz4, fs::FCT_LZ4}, {zlib, fs::FCT_ZLIB}};

}  // namespace

VektDBReplHandle::VektDBReplHandle() : VektDBHandle(OP), tdc(std::make_unique<TableDesc>()) {}
VektDBReplHandle::~VektDBReplHandle() = default;

bool ApiCompression(int wire, hb_compression_type_t* out) {
  for (const Compression& c : kCompressions) {
    if (c.wire == wire) {
      *out = c.api;
      return true;
    }
  }
  return false;
}

int WireCompression(hb_compression_type_t compress) {
  for (const Compression& c : kCompressions) {
    if (c.api == compress) return c.wire;
  }
  return -1;
}

void VektDBReplParam::AddColumn(std::string_view text) {
  if (text.empty()) {
    allowAllCf = true;
    return;
  }
  const auto [family, qualifier] = Split(text);
  std::set<std::string>& qualifiers = cfmap[std::string(family)];
  if (qualifier.empty()) {
    // The whole family again, whatever columns it was narrowed to.
    qualifiers.clear();
  } else {
    qualifiers.emplace(qualifier);
  }
}

int32_t VektDBReplParam::RemoveColumn(std::string_view text) {
  const bool hasColon = text.find(':') != std::string_view::npos;
  const auto [family, qualifier] = Split(text);
  const auto entry = cfmap.find(std::string(family));
  if (entry == cfmap.end()) return VDB_REPL_NO_COLUMN;
  if (!hasColon) {
    cfmap.erase(entry);
    return 0;
  }
  const auto column = entry->second.find(std::string(qualifier));
  if (column == entry->second.end()) return VDB_REPL_NO_COLUMN;
  entry->second.erase(column);
  // Removing the last listed column must not leave the whole family behind.
  if (entry->second.empty()) cfmap.erase(entry);
  return 0;
}

}  // namespace vekt::db
