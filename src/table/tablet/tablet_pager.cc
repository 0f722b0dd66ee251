/*
 * Fetches a table's tablets page by page, each page starting at the end key of the one before.
 * Next clears and fills the caller's page, and last_ and seen_ carry the order check from one page
 * to the next. Once done, Next returns 0 and leaves the page untouched, so callers test done()
 * first.
 */
#include "table/tablet/tablet_pager.h"

#include <cerrno>

#include "proto/dbserver.pb.h"
#include "table/tablet/row_key.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Ascending start keys above `last`, each range well formed.
bool InKeyOrder(const TabletLookupResponse& page, std::string* last, bool* seen) {
  for (const TabletDesc& desc : page.desc()) {
    if (!RangeWellFormed(desc.startkey(), desc.endkey())) return false;
    if (*seen && CompareKeys(*last, desc.startkey()) >= 0) return false;
    *last = desc.startkey();
    *seen = true;
  }
  return true;
}

}  // namespace

int TabletPager::Next(TabletLookupResponse* page) {
  if (done_) return 0;
  // Set before the fetch, so that each early return leaves the pager finished; only a page that
  // passes the checks and has a nonempty end key clears it again.
  done_ = true;
  page->Clear();
  int err = fetch_(next_, page);
  if (err == 0) err = page->status();
  if (err != 0) return err;
  if (page->desc_size() == 0 || !InKeyOrder(*page, &last_, &seen_)) {
    VEKT_TRACE(Table, Err, "Tablet listing from key %s: page of %d tablets out of order",
               Printable(next_), page->desc_size());
    return EIO;
  }
  const std::string& end = page->desc(page->desc_size() - 1).endkey();
  if (end.empty()) return 0;
  if (CompareKeys(end, next_) <= 0) {
    VEKT_TRACE(Table, Err, "Tablet listing from key %s does not move on: last tablet ends at %s",
               Printable(next_), Printable(end));
    return EIO;
  }
  next_ = end;
  done_ = false;
  return 0;
}

}  // namespace vekt::fs
