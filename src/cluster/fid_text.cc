#include "cluster/fid_text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace vekt::fs {
namespace {

bool TakeNumber(std::string_view& text, uint32_t* number) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), *number);
  if (err != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

bool TakeDot(std::string_view& text) {
  if (!text.starts_with('.')) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::string FidText(const Fid& fid) {
  char text[3 * 10 + 2 + 1];
  std::snprintf(text, sizeof(text), "%u.%u.%u", fid.cid, fid.cinum, fid.uniq);
  return text;
}

std::optional<Fid> ParseFidText(std::string_view text, std::string_view* rest) {
  Fid fid;
  if (!TakeNumber(text, &fid.cid) || !TakeDot(text) || !TakeNumber(text, &fid.cinum) ||
      !TakeDot(text) || !TakeNumber(text, &fid.uniq)) {
    return std::nullopt;
  }
  if (rest != nullptr) *rest = text;
  return fid;
}

std::optional<FidPath> ParseFidPath(std::string_view path) {
  if (path.size() <= kFidPathPrefix.size() || !path.starts_with(kFidPathPrefix)) {
    return std::nullopt;
  }
  FidPath parsed;
  const std::optional<Fid> fid = ParseFidText(path.substr(kFidPathPrefix.size()), &parsed.rest);
  if (!fid || (!parsed.rest.empty() && !parsed.rest.starts_with('/'))) return std::nullopt;
  parsed.fid = *fid;
  return parsed;
}

}  // namespace vekt::fs
