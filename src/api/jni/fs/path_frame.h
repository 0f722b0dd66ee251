// The steps that the natives working on one path share: the enter line, the refusal of an empty
// path, the caller's user, the lookup, the operation with one retry after a stale cache, and the
// exit line. A path into another cluster is never followed: the lookup's 136 and its trail path
// are the native's result, for Java to go on there.
#pragma once

#include <jni.h>

#include <cerrno>
#include <optional>
#include <string>

#include "api/jni/fs/native_args.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "file/namespace/stale_retry.h"
#include "file/path/lookup_options.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

// How one native differs within the frame.
struct PathFrame {
  const char* word;                  // Names the native in its lines, "getattr" for instance.
  bool rpcErrorWords = false;        // Its operation's failure line reads "..., rpc error %s(%d)".
  bool resolveLast = false;          // Follow a symbolic link that ends the path.
  VekClntFileAttr* fattr = nullptr;  // Filled by the lookup when it can.
  bool retry = true;                 // Off: a stale answer is the result, no path is dropped.
  // Set by the native's preparation when the path is a fid's text: no lookup, and no retry.
  const std::optional<Fid>* knownFid = nullptr;
  bool setUser = true;  // Off: the native runs as the user that the thread took last.
  // Finds what the path names in place of the client's lookup, filling the trail path after 136.
  int (*lookup)(VekClient& client, const char* path, Fid* fid, std::string* trailPath) = nullptr;
  // Lines of a native that words them its own way; null for the frame's. The enter line takes
  // the path, and an empty one is none; the lookup failure's what `lookupFailedArgs` says; the
  // operation failure's the path, the code's text and the code.
  const char* enterLine = nullptr;
  const char* lookupFailedLine = nullptr;
  enum class Args { kPathCode, kCodePath, kPathText } lookupFailedArgs = Args::kPathCode;
  TraceLevel::Value lookupFailedLevel = TraceLevel::Debug;
  const char* failedLine = nullptr;
  bool traceFailure = true;  // Off: the operation traces its own failures.
  bool exitLine = true;      // Off: the native traces its own exit.
};

// Nothing to do between setting the user and the lookup.
inline int NoPreparation() { return 0; }

// Traces the enter line, refuses an empty path with EINVAL before any request, sets the caller's
// user, runs `prepare()`, then `operation(const Fid&)` on what `path` names, and traces the exit
// line. After a successful lookup, an operation that answers ESTALE or ENOENT has the path dropped
// from the caches and both run once more; a failed lookup is the result as it is. Returns the code
// of the failing step as that step gave it, negative at times; `*trailPath` holds where to go on
// after a 136. `path` is the characters Java gave, never null.
template <typename Prepare, typename Operation>
int RunOnPath(const PathFrame& frame, JNIEnv* env, VekClient* client, const char* path,
              jobject userInfo, std::string* trailPath, Prepare prepare, Operation operation) {
  if (frame.enterLine != nullptr) {
    if (frame.enterLine[0] != '\0') JniLongTrace(TraceLevel::Debug, frame.enterLine, path);
  } else {
    JniLongTrace(TraceLevel::Debug, " -- Enter JNI %s -- %s", frame.word, path);
  }
  int err = 0;
  if (path[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "%s failed, invalid path, path name length of 0", frame.word);
    err = EINVAL;
  } else if (client == nullptr) {
    err = EINVAL;
  } else if ((!frame.setUser || (err = SetThreadUser(env, client, userInfo)) == 0) &&
             (err = prepare()) == 0) {
    int lookupErr = 0;
    const auto attempt = [&] {
      trailPath->clear();
      Fid fid;
      lookupErr = frame.lookup != nullptr ? frame.lookup(*client, path, &fid, trailPath)
                                          : client->LookupFid(path, &fid,
                                                              {.resolveLast = frame.resolveLast,
                                                               .fattr = frame.fattr,
                                                               .trailpath = trailPath});
      return lookupErr != 0 ? 0 : operation(static_cast<const Fid&>(fid));
    };
    if (frame.knownFid != nullptr && frame.knownFid->has_value()) {
      err = operation(static_cast<const Fid&>(**frame.knownFid));
    } else if (!frame.retry) {
      err = attempt();
    } else {
      err = RetryOnceIfStale({ESTALE, ENOENT, -ESTALE, -ENOENT}, attempt,
                             [&] { client->DeletePathFromCache(path); });
    }
    if (lookupErr != 0) {
      err = lookupErr;
      if (frame.lookupFailedLine == nullptr) {
        JniLongTrace(TraceLevel::Debug, "%s: File %s, LookupFid rpc error = %d", frame.word, path,
                     Positive(err));
      } else if (frame.lookupFailedArgs == PathFrame::Args::kCodePath) {
        JniLongTrace(frame.lookupFailedLevel, frame.lookupFailedLine, Positive(err), path);
      } else if (frame.lookupFailedArgs == PathFrame::Args::kPathText) {
        JniLongTrace(frame.lookupFailedLevel, frame.lookupFailedLine, path,
                     STRERROR(Positive(err)));
      } else {
        JniLongTrace(frame.lookupFailedLevel, frame.lookupFailedLine, path, Positive(err));
      }
    } else if (err != 0 && frame.failedLine != nullptr) {
      JniLongTrace(TraceLevel::Err, frame.failedLine, path, STRERROR(Positive(err)), Positive(err));
    } else if (err != 0 && frame.traceFailure) {
      JniLongTrace(TraceLevel::Err,
                   frame.rpcErrorWords ? "%s failed for file %s, rpc error %s(%d)"
                                       : "%s failed for file %s, %s(%d)",
                   frame.word, path, STRERROR(Positive(err)), Positive(err));
    }
  }
  if (frame.exitLine) JniLongTrace(TraceLevel::Debug, " -- Exit JNI %s -- %s", frame.word, path);
  return err;
}

// The checks of a native of two paths, a source and a destination, with its enter line once both
// can be read: -1 when either's characters could not be had, 22 for an empty one, the source
// first; else 0.
inline int CheckTwoPaths(const char* word, const char* srcp, const char* dstp) {
  if (srcp == nullptr || dstp == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s failed, could not get name", word);
    return -1;
  }
  JniLongTrace(TraceLevel::Debug, " -- Enter JNI %s -- %s <-> %s", word, srcp, dstp);
  if (srcp[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "%s failed, invalid source, NULL source path name", word);
    return EINVAL;
  }
  if (dstp[0] == '\0') {
    VEKT_TRACE(JniCommon, Err, "%s failed, invalid destination, NULL destination path name", word);
    return EINVAL;
  }
  return 0;
}

template <typename Operation>
int RunOnPath(const PathFrame& frame, JNIEnv* env, VekClient* client, const char* path,
              jobject userInfo, std::string* trailPath, Operation operation) {
  return RunOnPath(frame, env, client, path, userInfo, trailPath, NoPreparation, operation);
}

}  // namespace vekt::fs
