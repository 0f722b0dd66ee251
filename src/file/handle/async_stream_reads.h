// The reads of an open stream that never block.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "cluster/call/async.h"
#include "vekt/export.h"

namespace vekt::fs {

class AsyncFileReader;
class CredentialsMsg;
class InodePlus;
class PageReader;
struct Page;

// Each has a blocking twin, whose steps it shares; only the waiting differs. Overlap checks and
// flushes, which wait for the file's writes, run on the task executor; without one they fail with
// ESRCH. What an argument points to, the stream included, must outlive the operation. Null `creds`
// mean the operation's user. Started on a work queue, an operation ends there. Results are byte
// counts or negated errnos in `*result`; the operations themselves end with 0.
class VEKT_EXPORT AsyncStreamReads {
 public:
  AsyncStreamReads() = delete;

  // As PageReader::readPages, for pages that the cache has just allocated (held, Filling): the
  // leading run of consecutive pages, at most kMaxFillPages, is read with one request, and the
  // outcome is left in the pages as the blocking fill leaves it. The pages after the run are
  // released Invalid, unread. All pages but `keep` are released.
  static Async ReadPagesAsync(PageReader& reader, AsyncFileReader& files,
                              std::span<Page* const> pages, const Page* keep,
                              const CredentialsMsg* creds);

  // As PageReader::getDataIntoCache with `wait`, but a caller that holds `held` pages of the cache
  // itself is not kept waiting for ever: if the cache could then never grant the fill, `*page`
  // stays null.
  static Async GetDataIntoCacheAsync(PageReader& reader, AsyncFileReader& files, uint64_t position,
                                     size_t size, size_t held, const CredentialsMsg* creds,
                                     Page** page);

  // Past the page cache, into `buf`: the DirectRead that InodePlus::pread runs, with its flushes
  // on the task executor. A file that this client has never written needs none, nor an executor.
  static Async PreadAsync(InodePlus& stream, AsyncFileReader& files, uint8_t* buf,
                          uint64_t position, uint32_t length, const CredentialsMsg* creds,
                          int* result);

  // The range in pages of its own, with one request once the writes before its end are flushed.
  // On a positive result `*outIovCount` iovecs, one per page of the range and starting at the start
  // of each page, hold the data (the last ones may be empty), and `bufList` the same number of
  // pages, which the caller releases with dropPages. Otherwise no page is left to the caller.
  // `iov` and `bufList` have room for a page of each 8 KiB of the file that the range touches.
  static Async PreadvllAsync(InodePlus& stream, AsyncFileReader& files, uint64_t position,
                             uint32_t length, iovec* iov, int* outIovCount, Page** bufList,
                             const CredentialsMsg* creds, int* result);

  // The same from the page cache, one page at a time, each handed over with a hold; a missing page
  // is filled with up to a window of the rest. Where the cache could never serve the rest while
  // this read holds its pages, the rest is read as PreadvllAsync reads it. A failed fill gives back
  // every page and ends with its error; a page that is missing ends the read where it stands.
  static Async ReadvllAsync(InodePlus& stream, AsyncFileReader& files, uint64_t position,
                            uint32_t length, iovec* iov, int* outIovCount, Page** pageList,
                            const CredentialsMsg* creds, int* result);
};

}  // namespace vekt::fs
