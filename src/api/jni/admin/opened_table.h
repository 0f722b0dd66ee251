// What the administration natives that work on a table by path share: the table opened for the
// native's own requests and closed when it is done, and the report of a refusal that the table
// service explained. Any thread; each object lives on the stack of one native call.
#pragma once

#include <jni.h>

#include <string>

#include "cluster/fid.h"
#include "file/inode/inode_ref.h"

namespace vekt::fs {

class ExtendedError;
class FidMsg;
class Inode;
class VekClient;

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

  // Valid after a successful Open.
  Inode& inode() const { return *ref_; }
  // The fid under which the table was opened.
  FidMsg fid() const;

 private:
  VekClient& client_;
  const bool flush_;
  InodeRef ref_;
};

// Writes a native's failure into the error object: the service's own code and the security
// policy concerned when `detail` carries a code that is not 0, else `err` as a positive number.
// Nothing for an `err` of 0.
void ReportTableError(JNIEnv* env, int err, jobject errorValue, const ExtendedError& detail,
                      const std::string& trailPath = {});

}  // namespace vekt::fs
