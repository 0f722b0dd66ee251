/*
 * Fills the requests for directory pages, moves them from one page to the next, and turns the
 * entries of a reply into records and cache entries. ReaddirPager gives the defaults, and
 * ReaddirOp hides its Fill and TurnPage with versions that call the base and then or first adjust
 * the request. The request itself carries the position, in its cookie and byte count, so the ops
 * stay const and a driver must reuse the same request throughout a listing.
 */
#include "file/namespace/listing_ops.h"

#include <algorithm>
#include <cerrno>

#include "cluster/containers/cid_cache.h"
#include "cluster/containers/volume_roots.h"
#include "file/namespace/cache_upkeep.h"
#include "file/path/path_text.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kEntriesPerPage = 16384;
constexpr uint32_t kBytesPerPage = 64 << 10;
constexpr uint32_t kMaxBytesPerPage = 1 << 20;
// Pages grow from 64 KiB to 256 KiB and then to the 1 MiB limit, so small directories stay cheap
// and large ones take fewer round trips.
constexpr uint32_t kPageGrowth = 4;
constexpr uint32_t kSnapshotDirInode = 17;

}  // namespace

void ReaddirPager::Fill(Request& request) const {
  dir.CopyTo(request.mutable_parent());
  request.set_cookie(0);
  request.set_needrespattrschild(false);
  request.set_needrespattrsparent(false);
  request.set_dircount(kEntriesPerPage);
  request.set_bytecount(kBytesPerPage);
}

void ReaddirPager::Trace(TraceAs as) const {
  VEKT_CALL_TRACE(as, "ReaddirProc fid %llu.%llu.%llu name %s", VEKT_FID(dir), dirname);
}

int ReaddirPager::TurnPage(const Reply& reply, Request& request) const {
  // The last entry's cookie marks where the next page starts. An empty reply without an end, or a
  // cookie that did not move, would make the driver's loop ask for the same page forever, hence
  // EIO.
  const uint64_t next = reply.ent().empty() ? request.cookie() : reply.ent().rbegin()->cookie();
  if (next == request.cookie()) return EIO;
  request.set_cookie(next);
  return 0;
}

void ReaddirPager::ReportEod(Fid directory, const Reply& reply, bool* eod) {
  if (eod == nullptr) return;
  *eod = reply.eod();
  VEKT_TRACE(Client, Debug, "Readdirplus: eod = %s %llu.%llu.%llu", *eod ? "TRUE" : "FALSE",
             VEKT_FID(directory));
}

void ReaddirPager::Describe(const ReaddirEnt& entry, VekClntFileAttr* record) {
  // Without attributes the record's fid is left unset too, as ReportAttributes is what receives
  // the node.
  if (entry.has_attr()) ReportAttributes(entry.node(), entry.attr(), record);
  record->set_name(entry.name());
  record->offset = entry.cookie();
}

void ReaddirOp::Fill(Request& request) const {
  ReaddirPager::Fill(request);
  request.set_needrespattrschild(options.needsChildAttrs);
  request.set_needrespattrsparent(true);
  if (options.showHidden) request.set_showhidden(true);
  if (options.numEntries != 0) request.set_dircount(options.numEntries);
  // A caller's page replaces both the start and the byte size. HasMore is then false, so the size
  // never grows.
  if (options.page) {
    request.set_cookie(options.page->cookie);
    request.set_bytecount(options.page->bufsize);
  }
}

int ReaddirOp::TurnPage(const Reply& reply, Request& request) const {
  // The minimum also brings a larger byte count down to 1 MiB. The request is changed even if the
  // base then returns EIO, which ends the listing anyway.
  request.set_bytecount(std::min(request.bytecount() * kPageGrowth, kMaxBytesPerPage));
  return ReaddirPager::TurnPage(reply, request);
}

std::unique_ptr<VekClntFileAttr> ReaddirOp::NewRecord(const ReaddirEnt& entry) {
  VEKT_TRACE(Client, Debug, "Readdirplus: Entry name \"%s\" node %llu.%llu.%llu cookie 0x%llx",
             entry.name(), VEKT_FID(entry.node()), entry.cookie());
  return std::make_unique<VekClntFileAttr>();
}

VolumeLink ReaddirOp::VolumeOf(const AttrMsg& link, const FidMsg& directory) {
  const int type = link.vollinkattr().type();
  VEKT_TRACE(Client, Debug, "Readdirplus: Vollink for vol %s vtype %lld in Rdplus", link.volname(),
             type);
  // The result points into the reply and the request, so it must be used before the next Send.
  return {link.volname(), type, &link, &directory};
}

bool ReaddirOp::EnteredVolume(int err, const VolumeLink& link) {
  if (err == 0) return true;
  VEKT_TRACE(Client, Info,
             "Failed to fetch attributes for volume %s, error %lldfor fid %llu.%llu.%llu",
             link.volname, err, VEKT_FID(*link.parent));
  return false;
}

// For a volume link, `record` must already hold the root's fid and attributes, while `entry` still
// describes the link.
void ReaddirOp::Keep(const ReaddirEnt& entry, std::unique_ptr<VekClntFileAttr> record,
                     uint32_t callerUid, FileCaches& caches, FileCaches::Forgets asked,
                     CidCache& cidCache) const {
  const AttrMsg& attr = entry.attr();
  if (attr.type() != FTVolLink) {
    Describe(entry, record.get());
  } else {
    // Describe is avoided here because it would overwrite the root's attributes with the link's.
    // The name and cookie still come from the entry, since they belong to this directory.
    record->set_name(entry.name());
    record->offset = entry.cookie();
    if (options.showVols) {
      record->fileType = FTVolLink;
      record->setVolAttr(attr.volname(), entry.node(), attr.vollinkattr().type());
    }
  }
  VEKT_TRACE(Client, Debug, "Readdirplus: name = %s", entry.name());
  // `record` is null from here on, so the steps below read from `entry`.
  records->push_back(std::move(record));

  // The fid cache would answer for a link where its target is wanted, and a lookup never asks it
  // for a path too long to be named. The page may be older than a forget of the name or the path,
  // and would bring back the fid that the forget removed.
  if (!options.dontCacheFids && !dirname.empty() && entry.has_node() && entry.has_attr() &&
      !IsLink(attr.type())) {
    const std::string path = JoinPath(dirname, entry.name());
    if (path.size() < kPathBufferSize) {
      // `asked` lets the cache refuse a fid that is older than a forget.
      caches.CreateFidCacheEntry(path, entry.node(), callerUid, asked);
    }
  }
  // In this directory each entry's container is mapped to the container of the directory itself,
  // whatever the options say about caching fids.
  if (dir.cinum == kSnapshotDirInode) {
    VEKT_TRACE(Client, Debug, "Readdir()::AddSnapMapEntry()");
    cidCache.AddSnapMapEntry(entry.node().cid(), dir.cid);
  }
}

}  // namespace vekt::fs
