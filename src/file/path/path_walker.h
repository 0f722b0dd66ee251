// One lookup of one path, as a state machine that does no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/containers/volume_roots.h"
#include "cluster/fid.h"
#include "file/inode/file_attr.h"
#include "file/path/attr_reader.h"
#include "file/path/fid_cache.h"
#include "file/path/lookup_cache.h"
#include "file/path/lookup_options.h"
#include "file/path/path_ops.h"

namespace vekt::fs {

class ClientCore;
class FileCaches;

// Decides what to ask next, and keeps the caches. A driver calls Start, does what the returned step
// says, reports the outcome to that step's `On` method, and so on until kDone. Nothing here blocks;
// one thread at a time. The path, and all that the options point to, must outlive the walker.
class PathWalker {
 public:
  enum class Step : uint8_t {
    kDone,        // See result() and fid().
    kFindRoot,    // AttrReader::GetRootFid.
    kSend,        // PrepareSend, and send the call.
    kReadlink,    // Of fid().
    kFindVolume,  // CidCache::GetCidForVolume of volumeLink().
    kGetAttr,     // Of fid(), with getAttrOptions(), into options().fattr.
  };

  PathWalker(ClientCore& core, FileCaches& caches, std::string_view path,
             const LookupOptions& options);
  PathWalker(const PathWalker&) = delete;
  PathWalker& operator=(const PathWalker&) = delete;

  // On the thread that acts for the user. May block to resolve a name, unless given credentials.
  Step Start();

  // The one call that serves every kSend. Its messages are read again until the next kSend.
  PathWalkOp Operation() const;
  void PrepareSend(PathWalkCall& call);

  Step OnRootFound(const Fid& root);
  Step OnReply(int err);
  Step OnReadlink(int err, std::string_view target);
  Step OnVolumeFound(int err, uint32_t rootCid, bool fromVolCache);
  Step OnGetAttr(int err);

  const LookupOptions& options() const { return options_; }
  VolumeLink volumeLink() const;
  GetAttrOptions getAttrOptions() const;
  int result() const { return result_; }
  const Fid& fid() const { return at_.fid; }

 private:
  // How far the walk has come.
  struct Position {
    Fid fid;
    std::string_view rest;  // The end of base_ that is still to be resolved from there.
  };

  void NoteForgets();
  Step StartOver();
  bool StartAtCachedParent();
  Step AnsweredByCache();
  Step WalkBase();
  Step SkipCachedPrefix();

  int CheckReply() const;
  void InsertDirentCache();
  Step AtSymlink();
  Step AtVolLink();
  Step AtContainer();
  Step AtS3Bucket();
  Step Arrive();
  Step Succeed();
  Step Fail(int err);
  bool RetryStaleVolume();
  Step DistrustCaches();
  void SetTrailPath(std::string trail);
  const PathWalkComponentResult& LastResult() const;

  ClientCore& core_;
  FileCaches& caches_;
  const std::string_view path_;
  const LookupOptions options_;
  uint32_t callerUid_ = 0;
  std::optional<Fid> root_;
  PathWalkCall* call_ = nullptr;
  QueryTime sentAt_ = QueryTime::kNow;
  int result_ = 0;

  // The path as it stands with the links met so far replaced by their targets, and its start.
  std::string_view base_;
  std::optional<Fid> baseStart_;
  std::string rewritten_;  // What base_ refers to after a link.

  Position at_;
  Position sentFrom_;  // Of the latest request that was answered.
  Fid lastParent_;     // With lastName_, the entry that its reply ended on.
  std::string_view lastName_;
  int numSymlinks_ = 0;
  int numVollinks_ = 0;
  int numIdleHops_ = 0;
  std::optional<VekClntVolAttr> volAttr_;

  // The path ends in a slash after a name, so what it names must be a directory.
  const bool mustBeDirectory_;
  bool mayUseCache_;
  bool usedCache_ = false;
  std::string_view cachedParent_;  // The directory part, if the fid cache answered for it.
  bool mayRemember_ = false;       // The result is to go into the fid cache.
  // The caches' counts of forgets as the walk began, or began again from the start: what it is told
  // after a forget is used, but not stored.
  LookupCache::Forgets direntForgets_{};
  FidCache::Forgets fidForgets_{};

  // The volume just entered, if its root was cached; and the one already retried for that.
  std::string retryVolName_;
  std::string staleVolName_;
};

}  // namespace vekt::fs
