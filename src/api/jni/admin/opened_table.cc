/*
 * Opens tables through the client's table opener and keeps the reference until the destructor
 * closes it. Opening by path first settles which cluster the path names, while opening by fid goes
 * straight to the opener.
 */
#include "api/jni/admin/opened_table.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "api/jni/fs/native_args.h"
#include "api/jni/runtime/error_reporter.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "file/path/lookup_options.h"
#include "file/path/path_text.h"
#include "file/writeback/file_sync.h"
#include "proto/common.pb.h"
#include "proto/error.pb.h"

namespace vekt::fs {

OpenedTable::~OpenedTable() {
  // Nothing to close when no open was made or it gave no table.
  if (!ref_) return;
  class FileSync& sync = client_;  // Not the enumerator.
  (void)sync.Close(std::move(ref_), flush_);
}

InodeRef OpenTableAtPath(VekClient& client, std::string_view path, std::string* trailPath,
                         int* err) {
  constexpr std::string_view kClusterPrefix = "/vekt/";
  std::string inCluster;
  if (path.starts_with(kClusterPrefix)) {
    bool named = false;
    const std::string cluster = parseClusterName(path, &named);
    // For a client of cluster c1, "/vekt/c2/t" ends here with itself as trail path, while
    // "/vekt/c1/t" goes on below.
    if (named && !cluster.empty() && cluster != client.clusterName()) {
      if (trailPath != nullptr) *trailPath = path;
      *err = kErrOtherCluster;
      return {};
    }
    if (named && !cluster.empty()) {
      // From here `path` views this string, which is declared outside the block so that it
      // outlives the open.
      inCluster = PathWithinCluster(path);
      path = inCluster;
    }
  }
  *err = 0;
  InodeRef table = client.tableOpener().OpenTable(path, trailPath, err);
  // An empty reference without a code becomes EIO, so 0 guarantees a table that inode() and fid()
  // can dereference.
  if (*err == 0 && !table) *err = EIO;
  return table;
}

int OpenedTable::Open(const char* path, std::string* trailPath) {
  int err = 0;
  ref_ = OpenTableAtPath(client_, path, trailPath, &err);
  return err;
}

int OpenedTable::OpenWithFid(const FidMsg& fid) {
  int err = 0;
  ref_ = client_.tableOpener().OpenTableWithFid(Fid(fid), nullptr, &err, false);
  if (err == 0 && !ref_) err = EIO;
  return err;
}

FidMsg OpenedTable::fid() const {
  FidMsg fid;
  ref_->primaryFid().CopyTo(&fid);
  return fid;
}

void ReportTableError(JNIEnv* env, int err, jobject errorValue, const ExtendedError& detail,
                      const std::string& trailPath) {
  if (err == 0) return;
  // A detail whose code is present but 0 counts as no explanation, and `err` is reported instead.
  if (detail.has_ecode() && detail.ecode() != 0) {
    FillExtendedErrorAndTrailPath(
        env, detail.ecode(), errorValue, trailPath, nullptr,
        detail.has_esecuritypolicyid() ? static_cast<int>(detail.esecuritypolicyid()) : 0);
  } else {
    FillErrorAndTrailPath(env, Positive(err), errorValue, trailPath);
  }
}

}  // namespace vekt::fs
