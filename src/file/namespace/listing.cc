/*
 * Reads a directory page by page, sending one prepared call again with a new cookie until the
 * listing has ended or enough was read. Readdir resolves volume links to their roots and lets the
 * op's Keep store records and fill the caches, while ReaddirLite copies entries straight into
 * records. Both write `eod` after the last page, so an error return leaves it untouched.
 */
#include "file/namespace/listing.h"

#include "cluster/client_core.h"
#include "cluster/containers/volume_roots.h"
#include "file/namespace/listing_ops.h"
#include "file/path/attr_reader.h"

namespace vekt::fs {
namespace {

// Holds the caller's options by reference, so it must not outlive the ReaddirLite call that made
// it.
struct ReaddirLiteOp : ReaddirPager {
  const ReaddirLiteOptions& options;

  void Fill(Request& request) const {
    // The base comes first because it sets the cookie to 0 and the child attributes to false,
    // which the lines below replace.
    ReaddirPager::Fill(request);
    request.set_cookie(options.cookie);
    request.set_needrespattrschild(options.needChildAttrs);
    request.set_dironlyattrs(options.dirOnlyAttrs);
    request.set_readdirpluslite(options.lite);
    if (options.showHidden) request.set_showhidden(true);
  }
};

bool EnterVolume(AttrReader& attrs, const FidMsg& directory, const AttrMsg& link,
                 VekClntFileAttr* record) {
  const VolumeLink volume = ReaddirOp::VolumeOf(link, directory);
  Fid root;
  const int err = attrs.GetVolumeRootFidAndAttr(volume, &root, record);
  // On failure the record gets an unset fid, which does no harm because Readdir then drops the
  // record.
  record->fid = root;
  return ReaddirOp::EnteredVolume(err, volume);
}

}  // namespace

int Listing::Readdir(Fid dirFid, std::string_view dirname, DirRecords* fattrs,
                     const ReaddirOptions& options, bool* eod) {
  TypedCall call(ReaddirOp{{dirFid, dirname}, options, fattrs});
  const ReaddirResponse& reply = call.reply;
  if (const int err = core_.calls().Prepare(call)) return err;
  while (true) {
    // Read again for each page and before its Send, so that a forget during the request counts
    // against the fids in that page. The caller's own `asked` holds for all pages.
    const FileCaches::Forgets asked = options.asked.value_or(caches_.forgets());
    if (const int err = core_.calls().Send(call)) return err;
    VEKT_TRACE(Client, Debug, "Readdirplus: resp Dir = %s, eod = %lld, numents = %lld, %llu",
               dirname, reply.eod(), reply.ent_size(), call.request.cookie());
    for (const ReaddirEnt& entry : reply.ent()) {
      if (!call.op.Lists(entry)) continue;
      auto record = ReaddirOp::NewRecord(entry);
      // EnterVolume may block on a server, so it runs for volume links alone. If it fails, the
      // entry is skipped and the listing goes on.
      if (entry.attr().type() != FTVolLink ||
          EnterVolume(attrs_, call.request.parent(), entry.attr(), record.get())) {
        call.op.Keep(entry, std::move(record), call.request.creds().uid(), caches_, asked,
                     core_.GetCidCache());
      }
    }
    if (!call.op.HasMore(reply)) break;
    if (const int err = call.op.TurnPage(reply, call.request)) return err;
  }
  ReaddirPager::ReportEod(dirFid, reply, eod);
  VEKT_TRACE(Client, Debug, "Readdirplus: resp status %lld", reply.status());
  return 0;
}

int Listing::ReaddirLite(Fid dirFid, std::string_view dirname, DirRecords* fattrs,
                         const ReaddirLiteOptions& options, bool* eod) {
  TypedCall call(ReaddirLiteOp{{dirFid, dirname}, options});
  const ReaddirResponse& reply = call.reply;
  if (const int err = core_.calls().Prepare(call)) return err;
  // `count` is on top of what the vector already holds: with 10 records and a count of 50, `full`
  // is 60. SIZE_MAX stands for no limit.
  const size_t full = options.count != 0 ? fattrs->size() + options.count : SIZE_MAX;
  while (true) {
    // Each page asks for what is still missing: 40 if 20 of those 50 have come. Dot names are not
    // added, so a page may bring fewer records than asked and another follows.
    if (options.count != 0) call.request.set_dircount(static_cast<uint32_t>(full - fattrs->size()));
    if (const int err = core_.calls().Send(call)) return err;
    VEKT_TRACE(Client, Debug, "Readdirlite: resp Dir = %s, eod = %d, numents = %d", dirname,
               reply.eod(), reply.ent_size());
    for (const ReaddirEnt& entry : reply.ent()) {
      if (ReaddirPager::IsDotName(entry.name())) continue;
      VEKT_TRACE(Client, Debug, "Readdirlite: Entry name \"%s\" node %llu.%llu.%llu cookie 0x%llx",
                 entry.name(), VEKT_FID(entry.node()), entry.cookie());
      ReaddirPager::Describe(entry,
                             fattrs->emplace_back(std::make_unique<VekClntFileAttr>()).get());
    }
    // Leaving at or above `full` also keeps the subtraction for the next page from wrapping below
    // zero.
    if (reply.eod() || fattrs->size() >= full) break;
    if (const int err = call.op.TurnPage(reply, call.request)) return err;
  }
  ReaddirPager::ReportEod(dirFid, reply, eod);
  VEKT_TRACE(Client, Debug, "Readdirlite: resp status %lld", reply.status());
  return 0;
}

}  // namespace vekt::fs
