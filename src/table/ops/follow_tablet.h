// The loop that every single-row operation runs: send to the tablet that holds the row, and when
// the reply says the row lies elsewhere (ERANGE) or the tablet is gone (ESTALE), look the tablet
// up again and resend, as the one tablet policy says (cluster/call/tablet_policy.h). There is no
// limit to the tries: each is a tablet that the table service named anew. A gone tablet that the
// lookup finds unchanged ends the loop with its ESTALE.
//
// `notes` traces the operation's own lines: Range() before an ERANGE retry, Moved() before an
// ESTALE retry, Unmoved() before the ESTALE that ends the loop, Failed(err) when any other error
// of a send ends it. A failed lookup ends it with no line.
#pragma once

#include <string_view>
#include <utility>

#include "base/clock.h"
#include "cluster/call/tablet_policy.h"
#include "table/ops/op_table.h"

namespace vekt::fs {

// `tablet` holds the row's tablet, looked up by the caller; it holds the last one sent to. Returns
// the last try's result, or the error of a lookup, which ends the loop.
template <typename Send, typename Notes>
[[nodiscard]] int FollowTablet(OpTable& table, std::string_view key, TabletEntry& tablet, Send send,
                               const Notes& notes) {
  TabletBackoff backoff;
  while (true) {
    const int err = send(std::as_const(tablet));
    const TabletAction action = TabletActionFor(err);
    if (action == TabletAction::kDone) {
      if (err != 0) notes.Failed(err);
      return err;
    }
    const Fid sentTo = tablet.fid();
    if (action == TabletAction::kBackOffLookUp) notes.Range();
    int lookupErr = 0;
    if (action == TabletAction::kLookUpAgain) {
      lookupErr = table.state.LookUpPastGoneTablet(key, &tablet);
    } else {
      table.state.InvalidateTabletEntry(tablet);
      if (action == TabletAction::kBackOffLookUp) SleepFor(backoff.Next());
      lookupErr = table.state.GetTabletEntry(key, &tablet);
    }
    if (lookupErr != 0) return lookupErr;
    if (action == TabletAction::kLookUpAgain) {
      if (!TabletMoved(sentTo, tablet.fid())) {
        notes.Unmoved();
        return err;
      }
      notes.Moved();
    }
  }
}

}  // namespace vekt::fs
