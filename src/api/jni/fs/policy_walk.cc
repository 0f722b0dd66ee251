#include "api/jni/fs/policy_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "api/jni/runtime/long_trace.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "file/namespace/readdir_iter.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

VekClient& ClientOf(const DirEntryCtx& ctx) { return *static_cast<VekClient*>(ctx.vekClnt); }

std::span<const uint32_t> Requested(void* cbarg) {
  const auto* arg = static_cast<const SecurityPoliciesCbArg*>(cbarg);
  return {arg->ids, arg->ids != nullptr ? arg->idsLen : 0};
}

// The fields of the callbacks' failure lines, in their order.
struct Where {
  const char* path;
  unsigned fid[3];
  unsigned parent[3];
};

Where WhereOf(const DirEntryCtx& ctx) {
  const Fid none;
  const Fid& parent = ctx.parentFid != nullptr ? *ctx.parentFid : none;
  return {ctx.name,
          {ctx.fid.cid, ctx.fid.cinum, ctx.fid.uniq},
          {parent.cid, parent.cinum, parent.uniq}};
}

// The entry's set now: empty for composite id 0.
int CurrentSet(DirEntryCtx& ctx, std::vector<uint32_t>* current) {
  current->clear();
  if (ctx.fattr->compositePolicyId == 0) return 0;
  return ClientOf(ctx).FillSecurityPolicyIds(ctx.fattr->compositePolicyId, current);
}

bool Same(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  return std::ranges::equal(a, b);
}

// Stores `ids` on the entry; a refusal of one of the requested ids ends the walk.
int Store(DirEntryCtx& ctx, std::span<const uint32_t> ids, std::span<const uint32_t> requested,
          const char* abortLine, const char* failureFormat) {
  uint32_t failedPolicyId = 0;
  const int err = ClientOf(ctx).SetSecurityPolicy(ctx.fid, ids, &failedPolicyId);
  if (err == 0) return 0;
  const bool abort = std::ranges::find(requested, failedPolicyId) != requested.end();
  if (abort) {
    VEKT_TRACE(JniCommon, Err, "%s", abortLine);
    ctx.iter->setShouldAbort(true);
  }
  const Where w = WhereOf(ctx);
  JniLongTrace(TraceLevel::Err, failureFormat, w.path, w.fid[0], w.fid[1], w.fid[2], w.parent[0],
               w.parent[1], w.parent[2], err, static_cast<int>(failedPolicyId), abort ? 1 : 0);
  return err;
}

}  // namespace

int sortAndCheckDuplicatePolicies(const int* ids, uint32_t idsLen, uint32_t* resIds) {
  for (uint32_t i = 0; i < idsLen; ++i) {
    VEKT_TRACE(JniCommon, Debug, "sortAndCheckDuplicatePolicies policyIds[%d] = %d",
               static_cast<int>(i), ids[i]);
    resIds[i] = static_cast<uint32_t>(ids[i]);
  }
  std::sort(resIds, resIds + idsLen);
  int result = 0;
  for (uint32_t i = 0; i < idsLen; ++i) {
    VEKT_TRACE(JniCommon, Debug, "sortAndCheckDuplicatePolicies sorted policyIds[%d] = %d",
               static_cast<int>(i), static_cast<int>(resIds[i]));
    if (i > 0 && resIds[i] == resIds[i - 1]) {
      VEKT_TRACE(JniCommon, Err, "sortAndCheckDuplicatePolicies found duplicate policyId %d",
                 static_cast<int>(resIds[i]));
      result = EINVAL;
    }
  }
  return result;
}

int printPolicy(DirEntryCtx* ctx, void* /*cbarg*/) {
  const uint32_t composite = ctx->fattr->compositePolicyId;
  if (composite == 0) {
    std::printf("%s\n", ctx->name);
    return 0;
  }
  std::string names;
  uint32_t numNames = 0;
  const int err = ClientOf(*ctx).FillSecurityPolicyNames(composite, &names, &numNames);
  if (err != 0) {
    const Where w = WhereOf(*ctx);
    JniLongTrace(TraceLevel::Err,
                 "printPolicy failed for %s, fid %u.%u.%u parentFid %u.%u.%u,compid: %u error %d",
                 w.path, w.fid[0], w.fid[1], w.fid[2], w.parent[0], w.parent[1], w.parent[2],
                 composite, err);
    return err;
  }
  std::printf("%s %s\n", ctx->name, names.c_str());
  return 0;
}

int AddSecurityPoliciesCb(DirEntryCtx* ctx, void* cbarg) {
  const std::span<const uint32_t> requested = Requested(cbarg);
  std::vector<uint32_t> current;
  if (const int err = CurrentSet(*ctx, &current)) {
    const Where w = WhereOf(*ctx);
    JniLongTrace(TraceLevel::Err,
                 "AddSecurityPoliciesCb failed for %s fid %u.%u.%u parentFid %u.%u.%u,compid: %u "
                 "error %d",
                 w.path, w.fid[0], w.fid[1], w.fid[2], w.parent[0], w.parent[1], w.parent[2],
                 ctx->fattr->compositePolicyId, err);
    return err;
  }
  std::vector<uint32_t> merged;
  std::ranges::set_union(current, requested, std::back_inserter(merged));
  if (ctx->fattr->compositePolicyId != 0 && Same(merged, current)) return 0;
  return Store(*ctx, merged, requested, "AddSecurityPolicyIds setShouldAbort on readdiriter",
               "AddSecurityPolicyIds failed for %s, fid %u.%u.%u parentFid %u.%u.%u,error %d, "
               "failedPolicyId %d readdiriterabort %d");
}

int SetSecurityPoliciesCb(DirEntryCtx* ctx, void* cbarg) {
  const std::span<const uint32_t> requested = Requested(cbarg);
  if (ctx->fattr->compositePolicyId != 0) {
    std::vector<uint32_t> current;
    if (const int err = CurrentSet(*ctx, &current)) {
      const Where w = WhereOf(*ctx);
      JniLongTrace(TraceLevel::Err,
                   "SetSecurityPoliciesCb failed for %s fid %u.%u.%u parentFid %u.%u.%u,compid: "
                   "%u error %d",
                   w.path, w.fid[0], w.fid[1], w.fid[2], w.parent[0], w.parent[1], w.parent[2],
                   ctx->fattr->compositePolicyId, err);
      return err;
    }
    if (Same(current, requested)) return 0;
  }
  return Store(*ctx, requested, requested, "SetSecurityPolicyIds setShouldAbort on readdiriter",
               "SetSecurityPolicyIds failed for %s, fid %u.%u.%u parentFid %u.%u.%u,error %d, "
               "failedPolicyId %d readdiriterabort %d");
}

int RemoveSecurityPoliciesCb(DirEntryCtx* ctx, void* cbarg) {
  if (ctx->fattr->compositePolicyId == 0) return 0;
  const std::span<const uint32_t> requested = Requested(cbarg);
  std::vector<uint32_t> current;
  const Where w = WhereOf(*ctx);
  if (const int err = CurrentSet(*ctx, &current)) {
    JniLongTrace(TraceLevel::Err,
                 "RemoveSecurityPoliciesCb path %s fid %u.%u.%u parentFid %u.%u.%u,compid: %u "
                 "error %d",
                 w.path, w.fid[0], w.fid[1], w.fid[2], w.parent[0], w.parent[1], w.parent[2],
                 ctx->fattr->compositePolicyId, err);
    return err;
  }
  std::vector<uint32_t> difference;
  std::ranges::set_difference(current, requested, std::back_inserter(difference));
  if (Same(difference, current)) return 0;
  uint32_t failedPolicyId = 0;
  const int err = ClientOf(*ctx).SetSecurityPolicy(ctx->fid, difference, &failedPolicyId);
  if (err != 0) {
    JniLongTrace(TraceLevel::Err,
                 "RemoveSecurityPolicyIds fail for %s fid %u.%u.%u parentFid %u.%u.%u error %d",
                 w.path, w.fid[0], w.fid[1], w.fid[2], w.parent[0], w.parent[1], w.parent[2], err);
  }
  return err;
}

}  // namespace vekt::fs
