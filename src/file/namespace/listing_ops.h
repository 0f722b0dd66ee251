// The requests that list a directory. Nothing here blocks.
//
// A driver prepares the call once. Then it sends it, reads the page, and goes round again while the
// listing has more and TurnPage succeeds.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "cluster/call/call.h"
#include "file/namespace/listing_options.h"
#include "file/path/file_caches.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

class CidCache;
struct VolumeLink;

// What every listing has in common.
struct ReaddirPager {
  using Request = ReaddirRequest;
  using Reply = ReaddirResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(ReaddirProc);

  Fid dir;
  std::string_view dirname;
  CallUser user = {};

  Fid Target() const { return dir; }
  CallUser User() const { return user; }
  // The first page of the usual size, without attributes.
  void Fill(Request& request) const;
  void Trace(TraceAs as) const;
  // Asks for what follows `reply`. EIO if that would be the same page again.
  [[nodiscard]] int TurnPage(const Reply& reply, Request& request) const;

  // Tells a caller who asked whether the directory ended with `reply`. `eod` may be null.
  static void ReportEod(Fid directory, const Reply& reply, bool* eod);
  static bool IsDotName(std::string_view name) { return name == "." || name == ".."; }
  static void Describe(const ReaddirEnt& entry, VekClntFileAttr* record);
};

// For each entry that it Lists the driver makes a NewRecord, replaces the fid and attributes of a
// volume link with those of the volume's root, and hands the record to Keep, with the caches'
// forgets as it read them before it sent the page's request.
struct ReaddirOp : ReaddirPager {
  ReaddirOptions options = {};
  DirRecords* records = nullptr;

  void Fill(Request& request) const;
  bool HasMore(const Reply& reply) const { return !options.page && !reply.eod(); }
  [[nodiscard]] int TurnPage(const Reply& reply, Request& request) const;

  bool Lists(const ReaddirEnt& entry) const { return options.page || !IsDotName(entry.name()); }
  static std::unique_ptr<VekClntFileAttr> NewRecord(const ReaddirEnt& entry);
  // For an entry of type FTVolLink: the volume whose root the record then describes, found from
  // `directory`, which the request names. The link refers to both.
  static VolumeLink VolumeOf(const AttrMsg& link, const FidMsg& directory);
  // Whether the entry stays, after the driver tried to reach its volume and got `err`.
  static bool EnteredVolume(int err, const VolumeLink& link);
  void Keep(const ReaddirEnt& entry, std::unique_ptr<VekClntFileAttr> record, uint32_t callerUid,
            FileCaches& caches, FileCaches::Forgets asked, CidCache& cidCache) const;
};

}  // namespace vekt::fs
