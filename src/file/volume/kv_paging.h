// Where a scan of a key-value store goes after one page: the one rule of every reader of pages.
#pragma once

namespace vekt::fs {

class KvstoreScanResponse;

enum class KvPage {
  kLast,        // The range is done.
  kMore,        // The next page starts at the reply's cookie.
  kLostCookie,  // The server says there is more but not where: asking again would repeat a page.
};

// A page that was cut short (ENOSPC) or says it has more goes on at its cookie; one without a
// cookie, or a whole one (0 without `hasmore`), is the last.
KvPage NextKvPage(const KvstoreScanResponse& reply);

}  // namespace vekt::fs
