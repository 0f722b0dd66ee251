/*
 * Follows a path to its fid as a state machine that leaves the requests to its driver: Start and
 * the On methods each return the next Step. The position at_ holds the fid reached and the text
 * still to walk; base_ is the path under way, which a symbolic link rewrites, while path_ stays
 * what the caller gave. The results of a reply go into the dirent cache and move at_ before its
 * status picks the next step. When an answer that rests on a cache proves doubtful, DistrustCaches
 * drops what was cached and starts over without caches.
 */
#include "file/path/path_walker.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cerrno>
#include <utility>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/path/file_caches.h"
#include "file/path/link_target.h"
#include "file/path/path_text.h"

namespace vekt::fs {
namespace {

using Step = PathWalker::Step;

constexpr int MAX_SYMLINKS_TRAVERSED = 31;
constexpr int MAX_VOLLINKS_TRAVERSED = 31;

// Turns "/a//" into "/a", but "///" into "/" rather than into an empty path.
std::string_view WithoutTrailingSlash(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// True for "a/", false for "/" and "//", which name nothing that could turn out to be a file.
bool EndsInSlashAfterAName(std::string_view path) {
  return path.ends_with('/') && path.find_first_not_of('/') != std::string_view::npos;
}

void GetPathComponents(std::string_view path, PathWalkPlusRequest* request) {
  // The request is reused from one send to the next, so the components of the last one must go
  // first.
  request->clear_pathcomponents();
  for (path = SkipSlashes(path); !path.empty();) {
    request->add_pathcomponents()->assign(TakeComponent(&path));
  }
  // With no name left, "." asks about the starting fid itself, so that every request has a
  // component and can have a result.
  if (request->pathcomponents().empty()) request->add_pathcomponents(".");
}

// The parser files a status that it does not know with the unknown fields, which leaves the field
// itself at its default, WalkDone.
uint32_t WalkStatusOf(const PathWalkPlusResponse& reply) {
  using google::protobuf::internal::WireFormatLite;
  const std::string& unknown = reply.unknown_fields();
  google::protobuf::io::CodedInputStream fields(reinterpret_cast<const uint8_t*>(unknown.data()),
                                                static_cast<int>(unknown.size()));
  // ReadTag gives 0 at the end of the data or at a malformed tag; the parsed field then decides.
  while (const uint32_t tag = fields.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == PathWalkPlusResponse::kPstatusFieldNumber) {
      uint32_t status = 0;
      // A value above the known maximum is passed on so that CheckReply refuses it, where the
      // parsed field alone would read as WalkDone.
      return fields.ReadVarint32(&status) && status > PathWalkStatus_MAX ? status : 0;
    }
    if (!WireFormatLite::SkipField(&fields, tag)) break;
  }
  return reply.pstatus();
}

// Does not tell volume links, which only the status of the walk shows.
LinkType LinkTypeOf(const AttrMsg& attr) {
  if (attr.type() == FTSymlink) return SYM_LNK;
  return attr.type() == FTDirectory && attr.subtype() == FSTDirS3Bucket ? S3BUCKET : NO_LNK;
}

}  // namespace

// The slash is looked for in the caller's text, since path_ no longer has it.
PathWalker::PathWalker(ClientCore& core, FileCaches& caches, std::string_view path,
                       const LookupOptions& options)
    : core_(core),
      caches_(caches),
      path_(WithoutTrailingSlash(path)),
      options_(options),
      mustBeDirectory_(EndsInSlashAfterAName(path)),
      mayUseCache_(!options.skipCache) {}

Step PathWalker::Start() {
  const Fid start = options_.startFid.value_or(Fid());
  VEKT_TRACE(Client, Debug, "PathWalk: startFid %llu.%llu.%llu path %s", VEKT_FID(start), path_);
  if (options_.userCreds != nullptr) {
    callerUid_ = options_.userCreds->uid();
  } else if (result_ = core_.GetCallerUid(options_.username, &callerUid_); result_ != 0) {
    VEKT_TRACE(Client, Err,
               "PathWalk failed for path %s startfid %llu.%llu.%llu GetCallerUid error %lld", path_,
               VEKT_FID(start), result_);
    return Step::kDone;
  }
  // Arrive sets these only for a path that ends at a volume link, so those of an earlier use must
  // go first.
  if (options_.fattr != nullptr) options_.fattr->deleteVolAttr();
  // The root that absolute links lead to.
  if (const std::optional<Fid> store = caches_.kvStoreRoot();
      store && options_.startFid && options_.startFid->cid == store->cid) {
    root_ = store;
  }

  NoteForgets();
  if (options_.asked != nullptr) *options_.asked = {direntForgets_, fidForgets_};
  // The fid cache does not know whether a path crosses a bucket.
  if (!mayUseCache_ || options_.startFid || options_.abortAtS3Bucket) return StartOver();
  // The shortcuts below go past StartOver, so base_ is set here for the steps that read it.
  base_ = path_;
  if (caches_.fidCache().GetFidFromCache(path_, &at_.fid, callerUid_)) {
    usedCache_ = true;
    return AnsweredByCache();
  }
  return options_.tryParentFid && StartAtCachedParent() ? SkipCachedPrefix() : StartOver();
}

bool PathWalker::StartAtCachedParent() {
  VEKT_TRACE(Client, Debug, ">Open: file %s not found in cache", path_);
  const size_t slash = path_.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view parent = path_.substr(0, slash);
  // "/f" has an empty parent, which is not looked up.
  if (parent.empty() || !caches_.fidCache().GetFidFromCache(parent, &at_.fid, callerUid_)) {
    VEKT_TRACE(Client, Debug, ">Open: parent dir %s not found in cache", parent);
    return false;
  }
  // For "/d/f" the walk begins at the cached fid of "/d" with "f" left.
  at_.rest = path_.substr(slash + 1);
  // Tells OnReadlink that what lies above the start is uncertain, and DistrustCaches which entry
  // to drop.
  cachedParent_ = parent;
  usedCache_ = mayRemember_ = true;
  return true;
}

// Before the walk reads a cache or sends a request.
void PathWalker::NoteForgets() {
  // Counts read any later could already include a forget that is newer than an answer, and the
  // insert would then store that answer wrongly.
  direntForgets_ = caches_.direntCache().forgets();
  fidForgets_ = caches_.fidCache().forgets();
}

// From the start of the path again: all that the walk reads or asks from here on is newer than the
// counts it notes.
Step PathWalker::StartOver() {
  NoteForgets();
  base_ = path_;
  baseStart_ = options_.startFid;
  // The count of idle hops and staleVolName_ are not reset here, so their limits hold across both
  // attempts.
  numSymlinks_ = 0;
  cachedParent_ = {};
  // The fid cache is asked by whole paths from the root, so a walk from a given fid has no key
  // there.
  mayRemember_ = !baseStart_;
  return WalkBase();
}

Step PathWalker::WalkBase() {
  if (!baseStart_ && !root_) {
    root_ = caches_.KnownRootFid();
    // OnRootFound sets root_ and comes back here, so this step is taken once at most.
    if (!root_) return Step::kFindRoot;
  }
  at_ = {baseStart_ ? *baseStart_ : *root_, SkipSlashes(base_)};
  // Volume links count anew for each rewritten path; numSymlinks_, which is kept, bounds how many
  // of those there are.
  numVollinks_ = 0;
  volAttr_.reset();
  retryVolName_.clear();
  return mayUseCache_ ? SkipCachedPrefix() : Step::kSend;
}

Step PathWalker::OnRootFound(const Fid& root) {
  root_ = root;
  return WalkBase();
}

Step PathWalker::SkipCachedPrefix() {
  const LookupCache::Prefix prefix =
      caches_.direntCache().LookupPath(at_.fid, at_.rest, callerUid_, options_.abortAtS3Bucket);
  VEKT_TRACE(Client, Debug,
             "LookupDirentCache: pfid %llu.%llu.%llu returnfid %llu.%llu.%llu found %u leftover %s",
             VEKT_FID(at_.fid), VEKT_FID(prefix.fid), prefix.found, prefix.leftover);
  // An empty rest, as for "/", is never found, and so goes to the servers as ".".
  if (!prefix.found) return Step::kSend;
  at_ = {prefix.fid, prefix.leftover};
  // The links crossed in the cache count towards the same limit as those met in replies.
  numVollinks_ = prefix.vollinks;
  usedCache_ = true;
  // An entry of the fid cache outlives the entries it would be made from, so it is not made from
  // second-hand knowledge.
  mayRemember_ = false;
  if (!at_.rest.empty()) return Step::kSend;
  return AnsweredByCache();
}

// The name caches do not know types, but a trailing slash needs one: the inode table may have it.
// A cached answer that the servers might not give is asked of them.
Step PathWalker::AnsweredByCache() {
  if (options_.fattr != nullptr) return Step::kGetAttr;
  // The root of a volume is a directory, which needs no look at its attributes.
  if (!mustBeDirectory_ || at_.fid == VolumeRootFid(at_.fid.cid)) return Succeed();
  VekClntFileAttr known;
  if (!caches_.GetInodeTable().FillFattrFromInodeCache(at_.fid, &known, /*isFuse=*/false)) {
    return DistrustCaches();
  }
  // ENOTDIR is not final here: usedCache_ is set by now, so Fail turns it into a walk that asks
  // the servers.
  return known.isDirectory() ? Succeed() : Fail(ENOTDIR);
}

PathWalkOp PathWalker::Operation() const {
  return {.user = {.name = options_.username, .creds = options_.userCreds},
          .abortAtS3Bucket = options_.abortAtS3Bucket};
}

void PathWalker::PrepareSend(PathWalkCall& call) {
  VEKT_TRACE(Client, Debug,
             "Pathwalk of %s started, pfid %llu.%llu.%llu basePath rootfid %llu.%llu.%llu isTable "
             "%d abortAtS3Bucket %d",
             base_, VEKT_FID(at_.fid), VEKT_FID(baseStart_.value_or(root_.value_or(Fid()))),
             options_.isTable, options_.abortAtS3Bucket);
  // CheckReply, LastResult and volumeLink read through this pointer, so the call must stay in
  // place until the walk ends.
  call_ = &call;
  // Taken before the send, so that Arrive gives the attributes the age of the question.
  sentAt_ = caches_.GetInodeTable().BeginQuery();
  call.op.parent = at_.fid;
  call.op.path = base_;
  at_.fid.CopyTo(call.request.mutable_parent());
  GetPathComponents(at_.rest, &call.request);
  // OnReply reads the reply's status even after a failed call, so nothing of the previous reply
  // may remain.
  call.reply.Clear();
}

int PathWalker::CheckReply() const {
  const uint32_t status = WalkStatusOf(call_->reply);
  const int sent = call_->request.pathcomponents_size();
  const int received = call_->reply.presult_size();
  VEKT_TRACE(Client, Debug,
             "PathWalk: File %s, resp status %lld, PathWalk status %lld, number of components %u "
             "numRcvdEntries = %lld, number of components received %u",
             base_, call_->reply.status(), status, sent, received, received);
  if (!PathWalkStatus_IsValid(static_cast<int>(status)) || status == WalkAbortedOnError) {
    VEKT_TRACE(Client, Err, "PathWalk failed with unknown status %lld for fid %llu.%llu.%llu",
               status, VEKT_FID(at_.fid));
    return EINVAL;
  }
  // WalkDone needs a result for each component; a walk that stopped needs at least one, which
  // LastResult relies on. For three components sent, that is exactly three, or one to three.
  if (received < (status == WalkDone ? sent : 1) || received > sent) {
    VEKT_TRACE(Client, Err, "PathWalk got %d results for %d components from fid %llu.%llu.%llu",
               received, sent, VEKT_FID(at_.fid));
    return EINVAL;
  }
  return 0;
}

// Needs a reply that has passed CheckReply, since an empty list has no last element.
const PathWalkComponentResult& PathWalker::LastResult() const {
  return *call_->reply.presult().rbegin();
}

Step PathWalker::OnReply(int err) {
  // The directory's container is unknown to ZIVU, or its servers denied having it for as long as a
  // soft mount keeps trying.
  const int status = call_->reply.status();
  // An ENOENT that the reply does not carry itself is about the container; one that it does carry
  // is about a name.
  const bool containerGone = err == ENOENT ? status != ENOENT : err != 0 && status == ENODEV;
  // Tried first, since it repeats only the step at the volume link instead of the whole walk. A
  // plain ENOENT counts too: the root of an outdated volume may lack the name.
  if ((containerGone || err == ENOENT) && RetryStaleVolume()) return Step::kSend;
  if (containerGone && usedCache_) return DistrustCaches();
  if (err == 0) err = CheckReply();
  if (err != 0) return Fail(err);

  // A good reply shows that the volume's root was right, so a later ENOENT is not blamed on it.
  retryVolName_.clear();
  // Saved before InsertDirentCache moves at_, and only after a good reply. If the next send fails,
  // this is still the position from which the volume link was found.
  sentFrom_ = at_;
  InsertDirentCache();
  switch (call_->reply.pstatus()) {
    case WalkAbortedAtSymlink:
      return AtSymlink();
    case WalkAbortedAtVolLink:
      return AtVolLink();
    case WalkAbortedAtContainer:
      return AtContainer();
    case WalkAbortedAtS3Bucket:
      return AtS3Bucket();
    default:
      VEKT_TRACE(Client, Debug, "PathWalk: WalkDone File %s, resp fid %llu.%llu.%llu", base_,
                 VEKT_FID(at_.fid));
      return Arrive();
  }
}

// Also moves the position past the results.
void PathWalker::InsertDirentCache() {
  const PathWalkStatus status = call_->reply.pstatus();
  for (const PathWalkComponentResult& result : call_->reply.presult()) {
    // Each result is the parent of the next: from fid d with "a/b" left, the first is stored as a
    // in d, the second as b in the fid of a.
    lastParent_ = std::exchange(at_.fid, result.node());
    // Mirrors GetPathComponents, which sends "." when no name is left.
    lastName_ = at_.rest.empty() ? "." : TakeComponent(&at_.rest);
    LinkType link = LinkTypeOf(result.attr());
    // The status speaks of the last result only, and there outweighs the type in the attributes.
    if (&result == &LastResult()) {
      if (status == WalkAbortedAtSymlink) link = SYM_LNK;
      if (status == WalkAbortedAtVolLink) link = VOL_LNK;
      if (status == WalkAbortedAtS3Bucket) link = S3BUCKET;
    }
    // A path that meets a symbolic link is kept out of the fid cache, even if the link is its last
    // component.
    if (link == SYM_LNK) mayRemember_ = false;
    VEKT_TRACE(Client, Debug,
               "InsertDirentCache: pwstatus %lld pfid %llu.%llu.%llu cfid %llu.%llu.%llu cname %s",
               status, VEKT_FID(lastParent_), VEKT_FID(at_.fid), lastName_);
    // A volume link goes in with linkResolved false, so LookupPath stops before it until the
    // volume's root is known.
    caches_.direntCache().Insert(
        lastParent_, lastName_, {.cfid = at_.fid, .link = link, .uid = callerUid_}, direntForgets_);
  }
  VEKT_TRACE(Client, Debug, "pfid %llu.%llu.%llu cname %s", VEKT_FID(lastParent_), lastName_);
}

Step PathWalker::AtSymlink() {
  // Thirty-one links are followed, and the next one fails.
  if (numSymlinks_ == MAX_SYMLINKS_TRAVERSED) {
    VEKT_TRACE(Client, Debug,
               "Pathwalk failed, exceed MAX_SYMLINKS_TRAVERSED for %s with pfid %llu.%llu.%llu",
               base_, VEKT_FID(sentFrom_.fid));
    return Fail(ELOOP);
  }
  // A trailing slash leads through a last link too.
  if (at_.rest.empty() && !options_.resolveLast && !mustBeDirectory_) return Arrive();
  ++numSymlinks_;
  return Step::kReadlink;
}

Step PathWalker::OnReadlink(int err, std::string_view target) {
  // A directory that the fid cache answered for may have been reached through links, so its path
  // does not say what lies above it.
  if (err == 0 && !cachedParent_.empty() && target.starts_with('.')) return StartOver();

  RewrittenPath next{.err = err, .path = {}};
  if (err == 0) {
    // The rest is the tail of base_, so its length gives the cut: "/a/l/b" with "b" left gives
    // "/a/l/", including the slash that TakeComponent skipped.
    const LinkInPath link{.walked = base_.substr(0, base_.size() - at_.rest.size()),
                          .rest = at_.rest,
                          .fromRoot = !baseStart_};
    next = ProcessSymLink(link, target, core_.clusterPath());
  }
  VEKT_TRACE(Client, Debug, "PathWalk: WalkAbortedAtSymlink File %s, Processed symlink, err %lld",
             next.path, next.err);
  if (next.err == kErrOtherCluster) SetTrailPath(std::move(next.path));
  if (next.err != 0) return Fail(next.err);
  VEKT_TRACE(Client, Debug, "ProcessSymLinkInResponse: path = %s, rcvd = %lld, sent = %lld",
             next.path, call_->reply.presult_size(), call_->request.pathcomponents_size());
  // rewritten_ owns the text that base_ views. Replacing it ends the old views, at_.rest among
  // them, so WalkBase must set the position anew right away.
  base_ = rewritten_ = std::move(next.path);
  // From here on the text starts at the root, and later links are worked out from there.
  if (next.fromRoot) baseStart_.reset();
  return WalkBase();
}

Step PathWalker::AtVolLink() {
  // As with symbolic links, the thirty-second is refused.
  if (++numVollinks_ > MAX_VOLLINKS_TRAVERSED) {
    VEKT_TRACE(Client, Debug,
               "Pathwalk failed, exceed MAX_VOLLINKS_TRAVERSED for %s with pfid %llu.%llu.%llu",
               base_, VEKT_FID(sentFrom_.fid));
    return Fail(ELOOP);
  }
  VEKT_TRACE(Client, Debug, "PathWalk: crossing volume %s vtype %llu", volumeLink().volname,
             volumeLink().vtype);
  return Step::kFindVolume;
}

// Points into the current request and reply, so it is good only until the next PrepareSend.
VolumeLink PathWalker::volumeLink() const {
  const AttrMsg& attr = LastResult().attr();
  return {attr.volname(), attr.vollinkattr().type(), &attr, &call_->request.parent()};
}

Step PathWalker::OnVolumeFound(int err, uint32_t rootCid, bool fromVolCache) {
  VEKT_TRACE(Client, Debug, "PathWalk: WalkAbortedAtVolLink File %s, Processed volLink, err %lld",
             base_, err);
  if (err != 0) return Fail(err);
  const AttrMsg& attr = LastResult().attr();
  // Must come before at_.fid changes, since it keeps the fid of the link itself. A link with more
  // names after it does not describe the target.
  if (at_.rest.empty()) volAttr_ = {attr.volname(), attr.vollinkattr().type(), at_.fid};
  at_.fid = VolumeRootFid(rootCid);
  // Stores the name again, this time with the volume's root, so that later lookups can cross the
  // link.
  caches_.UpdateDirentCache(lastParent_, lastName_, at_.fid, VOL_LNK, callerUid_, direntForgets_);
  // An id from the volume cache may be out of date, so the name is kept in case the next send
  // fails.
  if (fromVolCache) retryVolName_ = attr.volname();
  return Step::kSend;
}

bool PathWalker::RetryStaleVolume() {
  // A volume that was just marked stale is not tried again, which would repeat the same failure
  // without end.
  if (retryVolName_.empty() || retryVolName_ == staleVolName_) return false;
  staleVolName_ = std::exchange(retryVolName_, {});
  VEKT_TRACE(Client, Debug, "Pathwalk - could be a stale volume %s retry once again",
             staleVolName_);
  // at_ still stands at the root of the volume that failed, so this must come before the position
  // is put back.
  core_.GetCidCache().MarkVolumeStale(staleVolName_, at_.fid.cid);
  // Its own forget: what the walk is told from here on is newer, and is stored as before.
  caches_.direntCache().Remove(lastParent_, lastName_, &direntForgets_);
  // The repeated request meets the same link again, and AtVolLink counts it again.
  --numVollinks_;
  at_ = sentFrom_;
  return true;
}

Step PathWalker::AtContainer() {
  // Servers that only ever refer "." to each other would keep the walk going for ever.
  if (sentFrom_.rest.empty() && ++numIdleHops_ > MAX_VOLLINKS_TRAVERSED) return Fail(ELOOP);
  for (const PathWalkComponentResult& result : call_->reply.presult()) {
    if (!result.has_snapmap()) continue;
    VEKT_TRACE(Client, Debug, "PathWalk()::AddSnapMapEntry()");
    core_.GetCidCache().AddSnapMapEntry(result.snapmap().snapcid(), result.snapmap().rwcid());
  }
  // InsertDirentCache has already moved the position to the last result, and the next request goes
  // on from there.
  return Step::kSend;
}

// With "a/b" left the trail path is "/a/b". Fail serves for this result too: the code is not one
// that makes it distrust the caches, and at_.fid stays the bucket's for the caller.
Step PathWalker::AtS3Bucket() {
  std::string trail;
  AddTrailPath(at_.rest, &trail);
  SetTrailPath(std::move(trail));
  return Fail(ES3Bucket);
}

void PathWalker::SetTrailPath(std::string trail) {
  if (options_.trailpath == nullptr) return;
  VEKT_TRACE(Client, Debug, "AddTrailPath: trailpath %s", trail);
  *options_.trailpath = std::move(trail);
}

// The reply's last result is the target.
Step PathWalker::Arrive() {
  const AttrMsg& attr = LastResult().attr();
  // Stored even if the test below fails, since the attributes hold whatever the caller required.
  caches_.GetInodeTable().CacheThisInode(
      at_.fid, attr, {.touch = true, .updateIfCreated = !core_.isFuseClient(), .asked = sentAt_});
  if (mustBeDirectory_ && attr.type() != FTDirectory) {
    VEKT_TRACE(Client, Debug, "PathWalk: %s/ names no directory", path_);
    return Fail(ENOTDIR);
  }
  if (VekClntFileAttr* fattr = options_.fattr) {
    GetAttrFromMsg(attr, fattr);
    fattr->fid = at_.fid;
    if (volAttr_) fattr->setVolAttr(volAttr_->volName, volAttr_->link, volAttr_->volLinkAttrType);
  }
  // True only for a path from the root that met no symbolic link and took nothing from the dirent
  // cache; base_ is then still path_.
  if (mayRemember_) {
    VEKT_TRACE(Client, Debug, "PathWalk: Adding %s Fid %llu.%llu.%llu to Fidcache", path_,
               VEKT_FID(at_.fid));
    caches_.CreateFidCacheEntry(path_, at_.fid, callerUid_, {direntForgets_, fidForgets_});
  }
  return Succeed();
}

GetAttrOptions PathWalker::getAttrOptions() const {
  return {.username = options_.username,
          .userCreds = options_.userCreds,
          .isTable = options_.isTable,
          .forceSoftMount = options_.userCreds != nullptr && numSymlinks_ == 0,
          .fileAttrsFromServer = options_.fileAttrsFromServer};
}

Step PathWalker::OnGetAttr(int err) {
  // This step is only taken for a fid that came from a cache, so whatever the error, the servers
  // are asked before the caller hears of it.
  if (err != 0) return DistrustCaches();
  if (mustBeDirectory_ && !options_.fattr->isDirectory()) return Fail(ENOTDIR);
  if (options_.attrFromCache != nullptr && numSymlinks_ == 0) *options_.attrFromCache = true;
  return Succeed();
}

Step PathWalker::Succeed() {
  if (options_.followedSymlink != nullptr) *options_.followedSymlink = numSymlinks_ != 0;
  return Step::kDone;
}

Step PathWalker::Fail(int err) {
  // If the caches are distrusted below, the end of the second attempt writes this again.
  if (options_.followedSymlink != nullptr) *options_.followedSymlink = numSymlinks_ != 0;
  VEKT_TRACE(Client, Debug, "Pathwalk failed with error %lld for fid %llu.%llu.%llu,path %s", err,
             VEKT_FID(at_.fid), base_);
  // A cached fid that is out of date can cause either error. Without cached knowledge the error
  // stands.
  if (usedCache_ && (err == ESTALE || err == ENOTDIR)) return DistrustCaches();
  result_ = err;
  return Step::kDone;
}

// Happens at most once, since the new attempt reads no cache.
Step PathWalker::DistrustCaches() {
  // After a link was followed, base_ differs from path_, so the entries along both must go.
  if (numSymlinks_ != 0) caches_.RemovePathFromDirentCache(baseStart_, base_);
  if (!cachedParent_.empty()) caches_.fidCache().DeleteFidCacheEntry(cachedParent_);
  if (options_.startFid) {
    caches_.RemovePathFromDirentCache(options_.startFid, path_);
  } else {
    caches_.DeletePathFromCache(path_);
  }
  // With mayUseCache_ off nothing sets usedCache_ again, which is what limits the walk to two
  // attempts.
  mayUseCache_ = usedCache_ = false;
  // Comes after the removals, so that the counts it notes include them and the new answers can be
  // stored.
  return StartOver();
}

}  // namespace vekt::fs
