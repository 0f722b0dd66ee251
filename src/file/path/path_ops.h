// The requests of a lookup, for either driver.
#pragma once

#include <string>
#include <string_view>

#include "cluster/call/call.h"
#include "file/inode/inode.h"
#include "file/path/attr_reader.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {

// Its Apply fills `*fattr`, and leaves it alone on failure.
struct GetattrOp {
  using Request = GetattrRequest;
  using Reply = GetattrResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(GetattrProc);

  Fid fid;
  VekClntFileAttr* fattr;
  GetAttrOptions options;
  QueryTime asked = QueryTime::kNow;

  Fid Target() const { return fid; }
  CallUser User() const { return {.name = options.username, .creds = options.userCreds}; }
  CallOptions Options() const { return {.forceSoftMount = options.forceSoftMount}; }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "GetattrProc fid %llu.%llu.%llu", VEKT_FID(fid));
  }
  void Apply(int err, const Reply& reply) const;

  // A getattr through the cache sends the request only if the first of these fails, and runs the
  // second after a success.
  bool AnswerFromCache(InodeTab& inodes, bool isFuse);
  void StoreInCache(InodeTab& inodes) const;

 private:
  bool ReadCache(InodeTab& inodes, bool isFuse) const;
};

// Only the constant part of the request; PathWalker fills in the rest before each send.
struct PathWalkOp {
  using Request = PathWalkPlusRequest;
  using Reply = PathWalkPlusResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(PathWalkPlusProc);

  CallUser user;
  bool abortAtS3Bucket = false;
  Fid parent = {};
  std::string_view path = {};

  Fid Target() const { return parent; }
  CallUser User() const { return user; }
  void Fill(Request& request) const { request.set_abortats3bucket(abortAtS3Bucket); }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "PathWalkPlus pfid %llu.%llu.%llu path %s", VEKT_FID(parent), path);
  }
};

using PathWalkCall = TypedCall<PathWalkOp>;

struct ReadlinkOp {
  using Request = ReadlinkRequest;
  using Reply = ReadlinkResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(ReadlinkProc);

  Fid link;
  const CredentialsMsg* userCreds;
  std::string* target;
  bool* atimeUpdateNeeded;

  Fid Target() const { return link; }
  CallUser User() const { return CallUser::Given(userCreds); }
  void Fill(Request& request) const;
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ReadlinkProc path %llu.%llu.%llu", VEKT_FID(link));
  }
  int Apply(int err, const Reply& reply) const;
};

}  // namespace vekt::fs
