/*
 * Wraps each request about a nameless file in an operation and runs it through the core's call
 * loop, whose result is returned unchanged. Where the caller passes no credentials, creating and
 * confirming first collect them from the core, and a failure there ends the call before anything
 * is sent.
 */
#include "file/data/dangling_files.h"

#include <cerrno>

#include "cluster/client_core.h"
#include "file/data/dangling_ops.h"

namespace vekt::fs {

int DanglingFiles::CallerCredentials(CredentialsMsg* creds) {
  const int err = core_.AddCredentials(creds);
  if (err != 0) VEKT_TRACE(Client, Err, "Error in adding creds %d", err);
  return err;
}

int DanglingFiles::CreateDanglingWithTimeout(uint32_t cid, const std::optional<Fid>& parent,
                                             FileType ft, FileSubType fst, uint64_t chunkSize,
                                             const CredentialsMsg* creds, Fid* retFid) {
  if (ft != FTRegular) return EINVAL;
  return core_.calls().Run(
      CreateDanglingOp{cid, parent, fst, chunkSize, /*compress=*/true, creds, retFid});
}

int DanglingFiles::CreateDanglingWithTimeout(uint32_t cid, uint32_t chunkSize, Fid* retFid) {
  // The operation keeps only a pointer to these, so they have to live until Run returns.
  CredentialsMsg creds;
  if (const int err = CallerCredentials(&creds)) return err;
  return core_.calls().Run(
      CreateDanglingOp{cid, {}, FSTRegNoParent, chunkSize, /*compress=*/false, &creds, retFid});
}

int DanglingFiles::CreateConfirm(const Fid& child) {
  CredentialsMsg creds;
  if (const int err = CallerCredentials(&creds)) return err;
  return core_.calls().Run(CreateConfirmOp{child, &creds});
}

int DanglingFiles::DeleteDangling(const Fid& fid, uint64_t minSnapId) {
  // No credentials are collected here; the operation's `creds` stays null.
  return core_.calls().Run(DeleteDanglingOp{fid, minSnapId});
}

}  // namespace vekt::fs
