/*
 * Resolves a path to a fid, reads one extended attribute from it, and builds the handling of
 * access control expressions on that read. The merge appends stored expressions to the caller's
 * message without removing duplicates, so an access type may occur several times afterwards.
 * AcesToStore reduces such a message to one expression for each type.
 */
#include "client/paths/xattr_by_path.h"

#include <array>
#include <bitset>

#include "client/paths/path_cursor.h"
#include "client/vek_client.h"
#include "proto/fileserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

int GetXAttr(VekClient* client, std::string_view path, std::string_view name,
             GetXAttrResponse* reply, const XAttrReadOptions& options) {
  PathCursor at(client, path);
  Fid fid;
  // Both lambdas share `fid`: the lookup fills it and the read uses it, so they work only in this
  // order.
  const auto lookup = [&] {
    return client->LookupFid(path, &fid,
                             {.resolveLast = options.followLink, .trailpath = options.trailpath});
  };
  const auto read = [&] { return client->GetXAttr(fid, name, reply, options.serverIndex); };
  bool lookupFailed = false;
  const int err = at.LookupThen(lookup, read, &lookupFailed);
  if (lookupFailed) {
    VEKT_TRACE(JniCommon, Debug, "GetXAttr: File %s, LookupFid rpc error = %d", path, err);
  }
  return err;
}

int MergeCurrentFileAces(VekClient* client, std::string_view path, FileACEs* faceIn,
                         bool followLink) {
  GetXAttrResponse reply;
  if (const int err = GetXAttr(client, path, kAceAttribute, &reply, {.followLink = followLink})) {
    return err == ENOENT ? 0 : err;
  }
  FileACEs faceCurrent;
  if (!faceCurrent.ParseFromString(reply.value())) {
    VEKT_TRACE(JniCommon, Err, "MergeCurrentFileAces failed, Current FileACEs could not be parsed");
    return EIO;
  }
  // The given types are noted before anything is appended. With type 1 given and types 1, 2, 2
  // stored, both stored expressions of type 2 are added, because adding the first does not mark
  // its type as given.
  std::bitset<FSAccessType_ARRAYSIZE> given;
  for (const FileACE& ace : faceIn->aces()) {
    if (ace.has_accesstype()) given.set(ace.accesstype());
  }
  for (const FileACE& ace : faceCurrent.aces()) {
    if (ace.has_accesstype() && !given[ace.accesstype()]) *faceIn->add_aces() = ace;
  }
  if (!faceIn->has_noinherit() && faceCurrent.has_noinherit()) {
    faceIn->set_noinherit(faceCurrent.noinherit());
  }
  return 0;
}

FileACEs AcesToStore(const FileACEs& faceIn) {
  std::array<const FileACE*, FSAccessType_ARRAYSIZE> byType = {};
  for (const FileACE& ace : faceIn.aces()) {
    if (ace.has_accesstype()) byType[ace.accesstype()] = &ace;
  }
  FileACEs face;
  for (const FileACE* ace : byType) {
    if (ace != nullptr) *face.add_aces() = *ace;
  }
  if (faceIn.has_noinherit()) face.set_noinherit(faceIn.noinherit());
  if (faceIn.has_preservemodebits()) face.set_preservemodebits(faceIn.preservemodebits());
  return face;
}

}  // namespace vekt::fs
