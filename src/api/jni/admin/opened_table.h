// What the administration natives that work on a table by path share: the table opened for the
// native's own requests and closed when it is done, and the report of a refusal that the table
// service explained. Any thread; each object lives on the stack of one native call.
#pragma once

#include <jni.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "api/jni/fs/native_args.h"
#include "api/jni/runtime/error_reporter.h"
#include "api/jni/runtime/thread_user.h"
#include "client/vek_client.h"
#include "cluster/fid.h"
#include "file/inode/inode_ref.h"

namespace vekt::fs {

class ExtendedError;
class FidMsg;
class Inode;

// The table at `path`, opened through `client` and held for the caller, or empty with the error in
// `*err`. A path that names another cluster ("/vekt/CLUSTER/path") is answered as a walk answers a
// link into one: 136 with the path as `*trailPath`, for the Java caller to follow through a client
// of that cluster. One that names `client`'s own cluster is the path within it, the same table.
InodeRef OpenTableAtPath(VekClient& client, std::string_view path, std::string* trailPath,
                         int* err);

// A table held for one native. Closed when it goes, with the flush that the native asked for;
// what the close answers is not looked at.
class OpenedTable {
 public:
  explicit OpenedTable(VekClient& client, bool flush = true) : client_(client), flush_(flush) {}
  OpenedTable(const OpenedTable&) = delete;
  OpenedTable& operator=(const OpenedTable&) = delete;
  ~OpenedTable();

  // Opens the table at `path` (the table client resolves it, and tries once more after a stale
  // fid): 0, or the open's code, 136 with `*trailPath` for a path into another cluster.
  [[nodiscard]] int Open(const char* path, std::string* trailPath);
  // Opens the table or index whose fid is `fid`, without attributes and without a forced
  // refresh. There is never a trail path.
  [[nodiscard]] int OpenWithFid(const FidMsg& fid);

  // Valid after a successful Open.
  Inode& inode() const { return *ref_; }
  // The fid under which the table was opened.
  FidMsg fid() const;

 private:
  VekClient& client_;
  const bool flush_;
  InodeRef ref_;
};

// The frame of the natives that answer a byte array about one table, once their arguments were
// read: `err` is what reading them gave (0 to go on). Sets the caller's user, opens the table with
// `open(OpenedTable&, std::string* trailPath)`, runs `request(VekClient&, OpenedTable&,
// jbyteArray* result)`, which answers 0 or its code, and closes the table after it with `flush`.
// A failure goes to `errorValue` positive, with the trail path after a 136, and gives null.
template <typename Open, typename Request>
jbyteArray RunOnTable(JNIEnv* env, VekClient* client, int err, bool flush, jobject errorValue,
                      jobject userInfo, Open open, Request request) {
  std::string trailPath;
  jbyteArray result = nullptr;
  if (err == 0 && client == nullptr) err = EINVAL;
  if (err == 0 && (err = SetThreadUser(env, client, userInfo)) == 0) {
    OpenedTable table(*client, flush);
    if ((err = open(table, &trailPath)) == 0) err = request(*client, table, &result);
  }
  if (err != 0) {
    FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
    return nullptr;
  }
  return result;
}

// Writes a native's failure into the error object: the service's own code and the security
// policy concerned when `detail` carries a code that is not 0, else `err` as a positive number.
// Nothing for an `err` of 0.
void ReportTableError(JNIEnv* env, int err, jobject errorValue, const ExtendedError& detail,
                      const std::string& trailPath = {});

}  // namespace vekt::fs
