// What one fetch of a scanner keeps from pass to pass; shared by the blocking and the asynchronous
// fetch, which run the same steps (scanner.cc) and differ only in how they wait.
#pragma once

#include <memory>

#include "cluster/call/call_loop.h"
#include "cluster/call/tablet_policy.h"
#include "table/scan/scanner.h"

namespace vekt::fs {

// What a driver does after a step.
enum class Scanner::PassNext : uint8_t {
  kSend,        // Send the request to `tablet_`.
  kNextPass,    // Look the start key's tablet up again and go on.
  kBackOff,     // Sleep `backoff.Next()`, then a next pass.
  kCheckMoved,  // Drop `tablet_`, look the key up, and let AfterStaleLookup decide.
  kDone,        // The fetch ends with `outcome`.
};

struct Scanner::FetchCall {
  explicit FetchCall(const FetchHooks& hooks) : hooks(hooks) {}

  FetchHooks hooks;
  std::unique_ptr<ScanBatch> batch;  // Until it joins the fetched list.
  int outcome = 0;
  bool keepOutcome = false;   // Left because the scan was over: its outcome stands.
  bool updateSchema = false;  // Some reply of this fetch said the schema is old.
  int32_t sizeAdded = 0;
  TabletBackoff backoff;
  TryTimer timer;
};

}  // namespace vekt::fs
