/*
 * Drops expired versions in two passes: the first lowers the threshold until no live version can
 * lower it further, and the second nulls the entries updated before it. Entries keep their index,
 * so callers must expect nulls.
 */
#include <cstdio>

#include "format/rowcol/json_merge.h"
#include "format/switches.h"

namespace vekt::fs {

// A live version keeps alive those updated within the time-to-live before its own creation, and
// those in turn may revive others.
void PreprocessDocsForTTLExpiry(const JsonRCRV2ReduceContext& ctx, std::span<Document*> versions) {
  int64_t threshold = std::max(ctx.settings.minCellTS, ctx.settings.reqMinCellTS);
  if (threshold < 1) return;
  const bool trace = enableReducerTracesV2;
  const int64_t ttl = ctx.options.ttl;
  if (trace) {
    printf("PreprocessDocsForTTLExpiry: numdocs %zu, minTs %lx, ttl %lx\n", versions.size(),
           threshold, ttl);
  }

  bool anyExpired = false;
  for (size_t next = 0; next < versions.size();) {
    const size_t i = next++;
    if (versions[i] == nullptr) continue;
    const int64_t updated = versions[i]->GetUpdateTime()->SignedTime();
    const uint64_t created = versions[i]->GetCreateTime()->Time();
    if (trace) printf("doc index %zu, updatetime %lx, createtime %lx\n", i, updated, created);
    if (updated < threshold) {
      if (trace) printf("skipping doc at index %zu\n", i);
      anyExpired = true;
    } else if (const auto reach = static_cast<int64_t>(created - ttl);
               created && reach < threshold) {
      threshold = reach;
      // A lower threshold may revive a version already passed over, so the scan restarts. With
      // threshold 100 and ttl 10, a version updated at 95 looks expired until a live one created
      // at 101 moves the threshold to 91. It ends because the threshold falls at each restart.
      if (std::exchange(anyExpired, false)) next = 0;
    }
  }
  if (trace) printf("PreprocessDocsForTTLExpiry: calculated mints %lx\n", threshold);

  for (size_t i = 0; anyExpired && i < versions.size(); ++i) {
    if (versions[i] == nullptr) continue;
    const int64_t updated = versions[i]->GetUpdateTime()->SignedTime();
    if (updated >= threshold) continue;
    if (trace) printf("Skipping doc index %zu, updatetime %lx\n", i, updated);
    versions[i] = nullptr;
  }
}

}  // namespace vekt::fs
