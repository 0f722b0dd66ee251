// Listing a directory without blocking.
#pragma once

#include <string>

#include "cluster/call/async.h"
#include "cluster/fid.h"
#include "file/async/async_facet.h"
#include "file/namespace/listing_options.h"
#include "vekt/export.h"

namespace vekt::fs {

class CredentialsMsg;
struct VolumeLink;

// A facet of VekClient, and the asynchronous driver of the listing that Listing::Readdir runs: the
// same requests, records, caches and errors. Thread-safe. What an argument points to must outlive
// the operation; null `creds` means the operation's user. It ends on the directory's queue.
class VEKT_EXPORT AsyncListing : protected AsyncFacet {
 public:
  using AsyncFacet::AsyncFacet;

  // See Listing::Readdir. Records are appended in the order of the entries, those of earlier pages
  // staying after a failure; `eod` may be null.
  Async ReaddirAsync(Fid dirFid, std::string dirname, DirRecords* fattrs,
                     ReaddirOptions options = {}, bool* eod = nullptr,
                     const CredentialsMsg* creds = nullptr);

 private:
  // Gives `record` the fid and attributes of the root of the volume that a link leads to.
  Async EnterVolumeAsync(VolumeLink link, VekClntFileAttr* record, const CredentialsMsg* creds);
};

}  // namespace vekt::fs
