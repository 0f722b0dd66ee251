// The steps that every native working on an open table shares: the handle test, the table's
// background-flush test, the caller's user (for the natives that take one), the timing of slow
// calls, the drop of a stale path from the caches, and the exit line. A native's own checks stand
// before the frame, between its flush test and the user, or inside its body, each where the
// native has them; its own lines stand inside its body.
#pragma once

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "api/jni/fs/native_args.h"
#include "api/jni/runtime/long_trace.h"
#include "api/jni/runtime/thread_user.h"
#include "base/clock.h"
#include "client/vek_client.h"
#include "cluster/settings/settings.h"
#include "file/inode/inode.h"
#include "table/ops/op_table.h"
#include "table/putbuf/table_puts.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

// How one native differs within the frame.
struct TableFrame {
  // The line of a refused handle, with the table's fid (three numbers, 0 without an inode); null
  // for none.
  const char* badHandleLine = nullptr;
  TraceLevel::Value badHandleLevel = TraceLevel::Debug;
  int badHandleCode = -EINVAL;
  int flushFailedCode = EIO;
  // The line of a failed background flush, with the table's path and fid; null for none.
  const char* flushFailedLine = nullptr;
  // The exit line, with the table's path and the code; null for none.
  const char* exitLine = nullptr;
  // Whether a body's ESTALE drops the table's path from the client's caches.
  bool dropStalePath = true;
  // Whether the native acts for the Java user it is given. The natives that take none leave the
  // thread's user as the last native set it.
  bool setsUser = true;
  // Whether a failed background flush answers its own code in place of flushFailedCode, its
  // ESTALE dropping the path as a body's does.
  bool answersFlushError = false;
};

// The fid of a table's inode, as the lines print it.
struct FidNumbers {
  unsigned long long cid, cinum, uniq;
};
inline FidNumbers NumbersOf(const Inode& inode) {
  const Fid& fid = inode.primaryFid();
  return {fid.cid, fid.cinum, fid.uniq};
}

// The table of a file handle for one native's call, held as InodeInUse holds it.
class TableInUse : public InodeInUse {
 public:
  TableInUse(jlong clntPtr, jlong filePtr) : InodeInUse(filePtr), clntPtr_(clntPtr) {}

  // Whether the handles are usable: a client handle above 0 and a live file handle whose inode is
  // still valid and a table or an index table.
  bool usable() const {
    return clntPtr_ > 0 && get() != nullptr && get()->valid() && get()->isTable();
  }
  Inode& inode() const { return *get(); }
  // The inode's fid, or three 0s without one.
  FidNumbers fid() const { return get() != nullptr ? NumbersOf(*get()) : FidNumbers{0, 0, 0}; }

 private:
  const jlong clntPtr_;
};

// The `slow` of a native that times nothing: it reads no clock.
struct Untimed {};

// The `checks` of a native that refuses none of its arguments between the background-flush test
// and the caller's user.
struct NoChecks {
  std::optional<int> operator()(Inode&) const { return std::nullopt; }
};

// Runs `body(VekClient&, Inode&, OpTable&)` on the table of `filePtr` within the frame and returns
// its code, or the frame's own. The table is held until the frame returns; a close from a callback
// of the body ends its handle at once, so the body and `slow` use the inode they are given and do
// not look the handle up again. A body's ESTALE drops the table's path from the client's caches
// unless the frame says not to.
// `checks(Inode&)` refuses the native's arguments once the background-flush test has passed and
// before the caller's user is set: the native's code, or nullopt to go on. So a call that brings
// bad arguments after a failed flush is answered with the flush's failure, and the failure is
// reported once.
// When the slow-call threshold is set, `slow(int64_t ms)` or `slow(int64_t ms, Inode&)` is called
// after a body that took at least that long.
template <typename Checks, typename Body, typename Slow = Untimed>
int RunCheckedOnTable(const TableFrame& frame, JNIEnv* env, jlong clntPtr, jlong filePtr,
                      jobject userInfo, Checks checks, Body body, Slow slow = {}) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    if (frame.badHandleLine != nullptr) {
      JniLongTrace(frame.badHandleLevel, frame.badHandleLine, fid.cid, fid.cinum, fid.uniq);
    }
    return frame.badHandleCode;
  }
  VekClient& client = *ClientOf(clntPtr);
  Inode& inode = held.inode();
  OpTable table = client.OpTableOf(inode);
  if (auto* puts = table.state.puts().get<TablePuts>(); puts != nullptr) {
    if (const int flushErr = puts->check_and_clear_periodic_flush(); flushErr != 0) {
      if (frame.flushFailedLine != nullptr) {
        const FidNumbers fid = NumbersOf(inode);
        JniLongTrace(TraceLevel::Err, frame.flushFailedLine, inode.name().c_str(), fid.cid,
                     fid.cinum, fid.uniq);
      }
      if (!frame.answersFlushError) return frame.flushFailedCode;
      if (flushErr == ESTALE && frame.dropStalePath) client.DeletePathFromCache(inode.name());
      return flushErr;
    }
  }
  if (const std::optional<int> refused = checks(inode); refused.has_value()) return *refused;
  if (frame.setsUser) {
    if (const int err = SetThreadUser(env, &client, userInfo); err != 0) {
      VEKT_TRACE(JniCommon, Err, "Error setting thread user: %s(%lld)", STRERROR(Positive(err)),
                 static_cast<long long>(err));
      return err;
    }
  }
  constexpr bool kTimed = !std::is_same_v<Slow, Untimed>;
  const int threshold = kTimed ? g_settings.slowOpsTraceThreshold.get() : 0;
  const uint64_t start = threshold >= 1 ? MonotonicMicros() : 0;
  const int err = body(client, inode, table);
  if (err == ESTALE && frame.dropStalePath) client.DeletePathFromCache(inode.name());
  if constexpr (kTimed) {
    if (start != 0) {
      const auto ms = static_cast<int64_t>((MonotonicMicros() - start) / 1000);
      if (ms >= threshold) {
        if constexpr (std::is_invocable_v<Slow&, int64_t, Inode&>) {
          slow(ms, inode);
        } else {
          slow(ms);
        }
      }
    }
  }
  if (frame.exitLine != nullptr) {
    JniLongTrace(TraceLevel::Debug, frame.exitLine, inode.name().c_str(),
                 static_cast<long long>(err));
  }
  return err;
}

template <typename Body, typename Slow = Untimed>
int RunOnTable(const TableFrame& frame, JNIEnv* env, jlong clntPtr, jlong filePtr, jobject userInfo,
               Body body, Slow slow = {}) {
  return RunCheckedOnTable(frame, env, clntPtr, filePtr, userInfo, NoChecks{}, std::move(body),
                           std::move(slow));
}

}  // namespace vekt::fs
