// The text forms of a fid: "cid.cinum.uniq" in decimal, and the fid path, which names a file by
// its fid wherever a path is taken: "/.vekt::fid::" and the text, then perhaps a path below it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cluster/fid.h"

namespace vekt::fs {

inline constexpr std::string_view kFidPathPrefix = "/.vekt::fid::";

std::string FidText(const Fid& fid);

// The three numbers at the start of `text`, each of decimal digits that fit 32 bits. `rest`
// receives what follows them.
std::optional<Fid> ParseFidText(std::string_view text, std::string_view* rest = nullptr);

struct FidPath {
  Fid fid;
  // Empty, or what is left to resolve from `fid` ("/" names the fid itself).
  std::string_view rest;
};

// Null for a path that is not a fid path, or whose fid text is followed by anything but a "/".
std::optional<FidPath> ParseFidPath(std::string_view path);

}  // namespace vekt::fs
