// Pages through a table's tablets in key order, from the one that holds a start key to the table's
// end: the form in which the table service lists them. Each page is checked before it is used.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

class TabletLookupResponse;

// One thread at a time.
class VEKT_EXPORT TabletPager {
 public:
  // Asks for the page whose first tablet holds `startKey`; 0, or an error.
  using Fetch = std::function<int(std::string_view startKey, TabletLookupResponse* page)>;

  TabletPager(Fetch fetch, std::string_view startKey) : fetch_(std::move(fetch)), next_(startKey) {}

  // The next page: 0; the fetch's error or the page's status; or EIO for a page that lists no
  // tablet, lists them out of key order or with a malformed range, or would not move on, its last
  // tablet ending at or before where it began. After an error the pager is done.
  [[nodiscard]] int Next(TabletLookupResponse* page);

  // Once a page's last tablet has been the table's last.
  bool done() const { return done_; }

 private:
  Fetch fetch_;
  std::string next_;   // Where the next page starts.
  std::string last_;   // The greatest start key seen.
  bool seen_ = false;  // Whether last_ holds one.
  bool done_ = false;
};

}  // namespace vekt::fs
