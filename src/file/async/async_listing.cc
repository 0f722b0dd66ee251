/*
 * Lists a directory page by page, reusing one call object whose request is moved on after each
 * reply. Entries pass through the filter, become records and go to the caller's list and the
 * caches by way of ReaddirOp::Keep. A volume link takes a detour first: EnterVolumeAsync finds the
 * volume's container and fetches the attributes of its root into the record.
 */
#include "file/async/async_listing.h"

#include "cluster/call/fsrv_comms.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/containers/volume_roots.h"
#include "file/async/acting_for.h"
#include "file/async/async_attributes.h"
#include "file/namespace/listing_ops.h"
#include "file/path/file_caches.h"

namespace vekt::fs {

Async AsyncListing::ReaddirAsync(Fid dirFid, std::string dirname, DirRecords* fattrs,
                                 ReaddirOptions options, bool* eod, const CredentialsMsg* creds) {
  TypedCall call(ReaddirOp{{dirFid, dirname, CallUser::Given(creds)}, options, fattrs});
  // Bound once to the call's own reply, which every page reuses, so a page's entries must be dealt
  // with before the next send.
  const ReaddirResponse& reply = call.reply;
  int err = co_await FsrvComms::Prepare(core_, call);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "Readdir: AddCreds err %s(%lld)", STRERROR(err), err);
    co_return err;
  }
  // All listings of one directory share its queue, and every step of this one runs there.
  co_await OnQueue(dirFid);
  while (true) {
    // Read before each page's request, so that Keep can compare it with what the caches have
    // forgotten since; a value given in the options serves for all pages instead.
    const FileCaches::Forgets asked = options.asked.value_or(caches_.forgets());
    err = co_await FsrvComms::SendRequestToFsrv(core_, call);
    if (err != 0) {
      VEKT_TRACE(Client, Err, "readdir failed with error %s(%lld) for dir %llu.%llu.%llu",
                 STRERROR(err), err, VEKT_FID(dirFid));
      co_return err;
    }
    VEKT_TRACE(Client, Debug, "Readdirplus: resp Dir = %s, eod = %lld, numents = %lld, %llu",
               dirname, reply.eod(), reply.ent_size(), call.request.cookie());
    for (const ReaddirEnt& entry : reply.ent()) {
      if (!call.op.Lists(entry)) continue;
      auto record = ReaddirOp::NewRecord(entry);
      if (entry.attr().type() == FTVolLink) {
        const VolumeLink volume = ReaddirOp::VolumeOf(entry.attr(), call.request.parent());
        err = co_await EnterVolumeAsync(volume, record.get(), creds);
        // A volume that cannot be entered may cost its entry but not the listing; `err` is set
        // anew by the next send.
        if (!ReaddirOp::EnteredVolume(err, volume)) continue;
      }
      call.op.Keep(entry, std::move(record), call.request.creds().uid(), caches_, asked,
                   core_.GetCidCache());
    }
    if (!call.op.HasMore(reply)) break;
    // Changes the request in place so that the next turn of the loop asks for the following page.
    err = call.op.TurnPage(reply, call.request);
    if (err != 0) co_return err;
  }
  ReaddirPager::ReportEod(dirFid, reply, eod);
  VEKT_TRACE(Client, Debug, "Readdirplus: resp status %lld", reply.status());
  co_return 0;
}

Async AsyncListing::EnterVolumeAsync(VolumeLink link, VekClntFileAttr* record,
                                     const CredentialsMsg* creds) {
  uint32_t cid = 0;
  // Finding a volume may ask ZIVU, or wait for whoever else is asking.
  int err = co_await BlockingAs(core_, creds,
                                [&] { return core_.GetCidCache().GetCidForVolume(link, &cid); });
  if (err != 0) co_return err;
  const Fid root = VolumeRootFid(cid);
  err = co_await attrs_.GetAttrAsync(root, record, {.userCreds = creds});
  // Set after the fetch and even when it failed, so the record names the volume's root either way.
  record->fid = root;
  co_return err;
}

}  // namespace vekt::fs
