#include "api/jni/fs/remove_target.h"

#include "api/jni/fs/native_args.h"
#include "api/jni/runtime/long_trace.h"
#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "trace/error_text.h"

namespace vekt::fs {

int ResolveForRemove(VekClient* client, const PathCursor& at, const std::optional<Fid>& startFid,
                     std::string* trailPath, RemoveTarget* target) {
  const char* const path = at.path().c_str();
  bool removedStaleEntry = false;
  bool removedAttrStaleEntry = false;
  for (;;) {
    if (trailPath != nullptr) trailPath->clear();
    int err = Positive(client->LookupFid(at.parent(), &target->parent,
                                         {.startFid = startFid, .trailpath = trailPath}));
    if (err != 0) {
      JniLongTrace(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %d", path, err);
      if (err == kCrossClusterPath && trailPath != nullptr && !trailPath->empty()) {
        trailPath->append(at.path(), at.path().rfind('/'));
      }
      return err;
    }
    target->fattr.InitZero();
    target->fid = {};
    err = Positive(client->LookupFid(
        at.leaf(), &target->fid,
        {.startFid = target->parent, .resolveLast = false, .fattr = &target->fattr}));
    if (err != 0) {
      if (StaleOrGone(err) && !removedStaleEntry) {
        client->DeletePathFromCache(at.path());
        client->DeletePathFromCache(BeforeLastSlash(at.path()));
        removedStaleEntry = true;
        continue;
      }
      JniLongTrace(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %s(%d)", path,
                   STRERROR(err), err);
      return err;
    }
    if (target->fattr.isValid()) return 0;
    err = Positive(client->GetAttr(target->fid, &target->fattr));
    if (err == 0) return 0;
    if (StaleOrGone(err) && !removedAttrStaleEntry) {
      client->DeletePathFromCache(at.path());
      removedAttrStaleEntry = true;
      continue;
    }
    JniLongTrace(TraceLevel::Err, "remove failed for file %s, Getattr rpc error, %s(%d)", path,
                 STRERROR(err), err);
    return err;
  }
}

}  // namespace vekt::fs
