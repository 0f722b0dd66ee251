#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {

using Names = std::vector<std::string>;

// Time stands still, so that nothing in a cache expires, and back-offs cost nothing.
class NamespaceTest : public testing::Test {
 protected:
  NamespaceTest() {
    clock.SkipSleeps();
    cluster.ClearCalls();
  }

  // What the cluster holds.
  Fid FidOf(std::string_view path) { return cluster.Stat(path).fid; }

  // What the client finds; an empty fid for nothing.
  Fid Lookup(std::string_view path, bool resolveLast = false) {
    Fid fid;
    return client->LookupFid(path, &fid, {.resolveLast = resolveLast}) == 0 ? fid : Fid();
  }
  Fid Follow(std::string_view path) { return Lookup(path, true); }
  Fid Cached(std::string_view path) {
    Fid fid;
    return client->GetFidFromCache(path, &fid) ? fid : Fid();
  }

  int Create(Fid parent, std::string_view name) {
    clock.Advance(std::chrono::milliseconds(1));  // A create knows its own file by the time.
    InodeRef inode;
    return client->Create(parent, name, {.mode = 0644}, &inode);
  }

  int Truncate(Fid file, uint64_t size) {
    return client->SetAttr(file, {.mask = TruncateBit, .fileSize = size}, true, nullptr, false);
  }

  // Adds empty files behind the client's back, and returns their names, sorted.
  Names Populate(Fid directory, int count) {
    Names names;
    CreateRequest request;
    directory.CopyTo(request.mutable_parent());
    for (int i = 0; i < count; ++i) {
      request.set_name(names.emplace_back(StringPrintf("entry-%06d", i)));
      EXPECT_EQ(cluster.Execute<CreateResponse>(CreateProc, request).status(), 0);
    }
    return names;
  }

  MiniCluster cluster;
  ManualClock clock;
  TestClient client{cluster};
  const Fid root = FidOf("/");
};

}  // namespace vekt::fs
