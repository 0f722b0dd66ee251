// A table procedure sent to the tablet that holds a row key, and sent again as the tablet rules
// say (cluster/call/tablet_policy.h) when the tablet turns out to be gone or not to hold the key:
//
//   int err = RunOnTablet(table, core.calls(), key, [&](const TabletEntry& tablet) {
//     return IncrementOp{tablet.fid(), key, amounts};
//   });
//
// `makeOp` describes the call for the tablet of each try. There is no limit to the tries beyond
// those of the reply policy: each one is a tablet the table service named anew.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "cluster/call/async.h"
#include "cluster/call/tablet_policy.h"
#include "table/call/table_call.h"
#include "table/tablet/table_state.h"

namespace vekt::fs {

// Blocks; any thread but an RPC or dispatch one. `used`, if given, receives the last tablet sent
// to.
template <typename MakeOp>
[[nodiscard]] int RunOnTablet(TableState& table, CallLoop& calls, std::string_view key,
                              MakeOp makeOp, TabletEntry* used = nullptr) {
  TabletEntry tablet;
  if (const int err = table.GetTabletEntry(key, &tablet)) return err;
  TabletBackoff backoff;
  while (true) {
    const int err = RunTableCall(calls, makeOp(std::as_const(tablet)));
    const TabletAction action = TabletActionFor(err);
    if (action == TabletAction::kDone) {
      if (used != nullptr) *used = std::move(tablet);
      return err;
    }
    const Fid sentTo = tablet.fid();
    int lookupErr = 0;
    if (action == TabletAction::kLookUpAgain) {
      lookupErr = table.LookUpPastGoneTablet(key, &tablet);
    } else {
      table.InvalidateTabletEntry(tablet);
      if (action == TabletAction::kBackOffLookUp) SleepFor(backoff.Next());
      lookupErr = table.GetTabletEntry(key, &tablet);
    }
    if (lookupErr != 0) return lookupErr;
    if (action == TabletAction::kLookUpAgain && !TabletMoved(sentTo, tablet.fid())) return err;
  }
}

// The same on a work queue; the lookups, which may block, run off it. `table` and what `makeOp`
// refers to must outlive the operation.
template <typename MakeOp>
Async RunOnTabletAsync(ClientCore& core, TableState& table, std::string key, MakeOp makeOp) {
  TabletEntry tablet;
  int err = co_await Blocking([&] { return table.GetTabletEntry(key, &tablet); });
  if (err != 0) co_return err;
  TabletBackoff backoff;
  while (true) {
    auto op = makeOp(std::as_const(tablet));
    err = co_await RunTableCallAsync(core, std::move(op));
    const TabletAction action = TabletActionFor(err);
    if (action == TabletAction::kDone) co_return err;
    const Fid sentTo = tablet.fid();
    if (action != TabletAction::kLookUpAgain) table.InvalidateTabletEntry(tablet);
    if (action == TabletAction::kBackOffLookUp) {
      co_await Delay(std::chrono::duration_cast<std::chrono::milliseconds>(backoff.Next()));
    }
    const int lookupErr = co_await Blocking([&] {
      return action == TabletAction::kLookUpAgain ? table.LookUpPastGoneTablet(key, &tablet)
                                                  : table.GetTabletEntry(key, &tablet);
    });
    if (lookupErr != 0) co_return lookupErr;
    if (action == TabletAction::kLookUpAgain && !TabletMoved(sentTo, tablet.fid())) co_return err;
  }
}

}  // namespace vekt::fs
