// The file server: finding, making, listing and removing entries.
#include "minicluster/services/replies.h"
#include "minicluster/services/services.h"

namespace vekt::fs::minicluster {
namespace {

// The limit is inclusive: Symlink takes a target of exactly 4096 bytes and refuses one of 4097.
constexpr size_t kMaxLinkTarget = 4096;

void GetRoot(Call& call, const GetRootRequest& request, GetRootResponse& reply) {
  *reply.mutable_fid() = call.Target(WellKnownFid(request.cid())).fid();
}

// The order decides which reason is told when several hold: a symlink reports as a symlink even if
// it lies in another container. The container is compared with that of the walk's starting parent,
// not of the component before.
std::optional<PathWalkStatus> ReasonToStop(const PathWalkPlusRequest& request, const Inode& at) {
  if (at.attr().type() == FTSymlink) return WalkAbortedAtSymlink;
  if (at.attr().type() == FTVolLink) return WalkAbortedAtVolLink;
  if (request.abortats3bucket() && IsDirectory(at) && at.attr().subtype() == FSTDirS3Bucket) {
    return WalkAbortedAtS3Bucket;
  }
  if (at.fid().cid() != request.parent().cid()) return WalkAbortedAtContainer;
  return std::nullopt;
}

// A walk that fails still tells how far it got.
void PathWalk(Call& call, const PathWalkPlusRequest& request, PathWalkPlusResponse& reply) {
  // Set before anything can fail, so a refusal below leaves this status standing beside the
  // components already added.
  reply.set_pstatus(WalkAbortedOnError);
  std::optional<Inode> current = call.Target(request.parent());
  Require(!request.pathcomponents().empty(), EINVAL);
  for (const std::string& name : request.pathcomponents()) {
    current = Lookup(call.txn, call.caller, *current, name);
    Require(current.has_value(), ENOENT);
    // The result is added before the test for stopping, so the component that ends a walk is in
    // the reply. For a/link/b, where link is a symlink, the reply holds a and link, and b is never
    // looked up.
    PathWalkComponentResult& result = *reply.add_presult();
    *result.mutable_node() = current->fid();
    *result.mutable_attr() = current->attr();
    if (const auto map = SnapMapOf(call.txn, current->fid().cid()))
      *result.mutable_snapmap() = *map;
    // The last component is tested too: a path that ends in a symlink answers
    // WalkAbortedAtSymlink, not WalkDone.
    if (const auto reason = ReasonToStop(request, *current)) return reply.set_pstatus(*reason);
  }
  reply.set_pstatus(WalkDone);
}

void GetPathForFid(Call& call, const GetPathForFidRequest& request, GetPathForFidResponse& reply) {
  const ContainerRecord container = call.Container(request.node().cid());
  reply.set_pathname(PathInVolume(call.txn, call.Target(request.node())));
  reply.set_volid(container.volume());
  reply.set_issnap(container.has_snapshot());
  // For a container that is no snapshot, snapid stays unset rather than being sent as zero.
  if (container.has_snapshot()) reply.set_snapid(container.snapshot());
}

// Makes an entry of `type`, which `complete` may add to.
template <typename Request, typename Reply>
void MakeOfType(Call& call, const Request& request, Reply& reply, FileType type,
                const std::function<void(Inode&)>& complete = nullptr) {
  ServeNewEntry(call, request, reply, [&](Inode& directory) {
    Inode child =
        MakeEntry(call.txn, call.caller, directory, request.name(), type, request.sattr());
    // An empty function tests false, so Create and Mkdir skip this. Otherwise `complete` changes
    // the local copy that MakeEntry returned, and without the second Save those changes would not
    // be stored.
    if (complete) {
      complete(child);
      Save(call.txn, child);
    }
    return child;
  });
}

void Create(Call& call, const CreateRequest& request, CreateResponse& reply) {
  MakeOfType(call, request, reply, FTRegular);
}

void Mkdir(Call& call, const MkdirRequest& request, MkdirResponse& reply) {
  MakeOfType(call, request, reply, FTDirectory);
}

void MakeBucketDir(Call& call, const MkdirRequest& request, MkdirResponse& reply) {
  MakeOfType(call, request, reply, FTDirectory,
             [](Inode& bucket) { bucket.mutable_attr()->set_subtype(FSTDirS3Bucket); });
}

// The bucket's directory must be the entry of its name in the parent, and its tables must exist.
void FinishBucket(Call& call, const S3BucketCreateFinishRequest& request,
                  S3BucketCreateFinishResponse& reply) {
  const Inode parent = call.Target(request.parentfid());
  Require(IsDirectory(parent), ENOTDIR);
  const auto bucket = Lookup(call.txn, call.caller, parent, request.bucketname());
  Require(bucket.has_value(), ENOENT);
  const S3BucketProperties& props = request.bucketprops();
  // The name was resolved here, while the fid is what the client says it made. Comparing them
  // keeps a bucket from being recorded with some other directory's fid.
  Require(SameObject(bucket->fid(), props.bucketdirfid()), EINVAL);
  for (const FidMsg& table : {props.oltfid(), props.odtfid(), props.f2ofid()}) {
    // An unset fid reads as container 0, and testing that first keeps it from being loaded. All
    // three tables must pass.
    Require(table.cid() != 0 && LoadInode(call.txn, table).attr().subtype() == FSTKvTable, ENOENT);
  }
  // Last, so that nothing is recorded until the directory and tables are checked. RecordBucket has
  // refusals of its own, such as EEXIST for a name already taken in the account's domain.
  RecordBucket(call, request, reply);
}

// Of a bucket's rename the client sends, and reads back, only the fids whose cached paths the
// rename leaves stale: each must name an object here. The names themselves change elsewhere.
void RenameBucket(Call& call, const S3BucketRenameRequest& request, S3BucketRenameResponse&) {
  // The inodes are dropped and nothing is written; an empty list simply succeeds.
  for (const FidMsg& fid : request.clientinvalfids()) (void)LoadInode(call.txn, fid);
}

void CreateDevice(Call& call, const CreateDevRequest& request, CreateDevResponse& reply) {
  // This relies on the numeric order of the enum: the device subtypes must lie between FSTDevPipe
  // and FSTDevChar. Checked before MakeOfType, so a refused subtype makes no entry.
  Require(request.subtype() >= FSTDevPipe && request.subtype() <= FSTDevChar, EINVAL);
  MakeOfType(call, request, reply, FTDevice, [&](Inode& device) {
    device.mutable_attr()->set_subtype(request.subtype());
    device.mutable_attr()->set_majornumber(request.majornumber());
    device.mutable_attr()->set_minornumber(request.minornumber());
  });
}

void Symlink(Call& call, const SymlinkRequest& request, SymlinkResponse& reply) {
  Require(!request.symname().empty(), ENOENT);
  Require(request.symname().size() <= kMaxLinkTarget, ENAMETOOLONG);
  MakeOfType(call, request, reply, FTSymlink, [&](Inode& link) {
    link.set_target(request.symname());
    // A symlink's size is the length of its target in bytes: ../lib gives 6.
    link.mutable_attr()->set_size(request.symname().size());
  });
}

void Readlink(Call& call, const ReadlinkRequest& request, ReadlinkResponse& reply) {
  const Inode link = call.Target(request.node());
  Require(link.attr().type() == FTSymlink, EINVAL);
  reply.set_symname(link.target());
  if (request.needrespattrs()) *reply.mutable_attr() = link.attr();
}

void HardLink(Call& call, const HardLinkRequest& request, HardLinkResponse& reply) {
  // A directory entry can link only to a file of its own container, and the two cids tell that
  // before either inode is fetched.
  Require(request.sourcefid().cid() == request.targetdirfid().cid(), EXDEV);
  Inode directory = call.Target(request.targetdirfid());
  Inode file = call.Target(request.sourcefid());
  // Taken before AddLink, because the post attributes are read from this same object afterwards.
  const AttrWeakMsg before = WeakAttributes(directory);
  AddLink(call.txn, call.caller, directory, request.linkname(), file);
  if (!request.needrespattrs()) return;
  *reply.mutable_postsourceattr() = file.attr();
  *reply.mutable_pretargetdirattr() = before;
  *reply.mutable_posttargetdirattr() = directory.attr();
}

template <typename Request, typename Reply>
void Remove(Call& call, const Request& request, Reply& reply) {
  // The request's type alone tells rmdir from unlink, so the one body serves both.
  constexpr bool kDirectory = std::is_same_v<Request, RmdirRequest>;
  ChangeDirectory(call, request, reply, [&](Inode& directory) {
    Inode child = LookupForRemoval(call.txn, call.caller, directory, request.name());
    // Before the directory test, so that a volume link answers EBUSY to unlink and rmdir alike.
    Require(child.attr().type() != FTVolLink, EBUSY);
    // Unlink of a directory compares true with false and gives EISDIR; rmdir of a file compares
    // false with true and gives ENOTDIR.
    Require(IsDirectory(child) == kDirectory, kDirectory ? ENOTDIR : EISDIR);
    RemoveEntry(call.txn, directory, request.name(), child);
  });
}

void RenameEntry(Call& call, const RenameRequest& request, RenameResponse& reply) {
  Inode to = call.Target(request.dstparent());
  Inode source = LoadInode(call.txn, request.srcparent());
  // In a rename within one directory both names must stand for one object. With two copies, a
  // change made through one would be missing from the other, and saving both would lose one of the
  // changes. The separate `source` copy then goes unused.
  Inode& from = SameObject(source.fid(), to.fid()) ? to : source;
  const AttrWeakMsg fromBefore = WeakAttributes(from), toBefore = WeakAttributes(to);
  Rename(call.txn, call.caller, from, request.srcname(), to, request.dstname());
  if (!request.needrespattrs()) return;
  *reply.mutable_presrcparentattr() = fromBefore;
  *reply.mutable_postsrcparentattr() = from.attr();
  *reply.mutable_predstparentattr() = toBefore;
  *reply.mutable_postdstparentattr() = to.attr();
}

// A page holds at least one entry, however small its limits.
void Readdir(Call& call, const ReaddirRequest& request, ReaddirResponse& reply) {
  const Inode directory = call.Target(request.parent());
  Require(IsDirectory(directory), ENOTDIR);
  RequirePermission(call.caller, directory, kMayRead);
  // Zero means the client set no limit: entries are then unbounded, while bytes fall back to 1
  // MiB.
  const size_t maxEntries = request.dircount() ? request.dircount() : SIZE_MAX;
  const size_t maxBytes = request.bytecount() ? request.bytecount() : 1 << 20;
  const bool withAttributes =
      request.needrespattrschild() || request.dironlyattrs() || request.readdirpluslite();

  size_t bytes = 0;
  // Holds for a directory where the callback never runs or skips all it sees.
  reply.set_eod(true);
  ListDirectory(call.txn, directory, request.cookie(), [&](const DirEntry& stored) {
    Inode child = LoadInode(call.txn, stored.fid());
    // The flag is in the child's own attributes, so the child is loaded even when no attributes
    // are wanted. A hidden entry is passed over before the counting, and so uses up neither limit.
    if (child.attr().vollinkattr().hidden() && !request.showhidden()) return true;
    ReaddirEnt entry;
    entry.set_name(stored.name());
    *entry.mutable_node() = stored.fid();
    entry.set_cookie(stored.cookie());
    // Hands the attributes over without copying them. The child has none afterwards, so this must
    // follow the test for hidden.
    if (withAttributes) entry.set_allocated_attr(child.release_attr());
    // The entry under test is counted before the decision, so the sum is what the page would hold
    // with it.
    bytes += entry.ByteSizeLong();
    const size_t listed = reply.ent_size();
    // The end is denied only when an entry is met that does not fit. With a limit of 2 and three
    // visible entries, the third finds listed at 2, clears eod, is left out and stops the listing.
    // With just two entries there is no third call, and the full page still says eod.
    reply.set_eod(listed == 0 || (listed < maxEntries && bytes <= maxBytes));
    if (reply.eod()) *reply.add_ent() = std::move(entry);
    return reply.eod();
  });
  if (request.needrespattrsparent()) *reply.mutable_parentattr() = directory.attr();
}

}  // namespace

// The access must match what the handler does with the transaction: one that comes to write needs
// kUpdate.
void AddNamespaceProcedures(Program& program) {
  program.Add(GetRootProc, Access::kRead, GetRoot);
  program.Add(PathWalkPlusProc, Access::kRead, PathWalk);
  program.Add(GetPathForFidProc, Access::kRead, GetPathForFid);
  program.Add(CreateProc, Access::kUpdate, Create);
  program.Add(MkdirProc, Access::kUpdate, Mkdir);
  program.Add(MkdirSUProc, Access::kUpdate, Mkdir);
  program.Add(S3CreateBucketDirProc, Access::kUpdate, MakeBucketDir);
  program.Add(S3BucketCreateFinishProc, Access::kUpdate, FinishBucket);
  program.Add(S3BucketRenameProc, Access::kUpdate, RenameBucket);
  program.Add(CreateDevProc, Access::kUpdate, CreateDevice);
  program.Add(SymlinkProc, Access::kUpdate, Symlink);
  program.Add(ReadlinkProc, Access::kRead, Readlink);
  program.Add(HardLinkProc, Access::kUpdate, HardLink);
  // The template arguments choose the behaviour here: RmdirRequest makes Remove demand a
  // directory, UnlinkRequest makes it refuse one.
  program.Add(UnlinkProc, Access::kUpdate, Remove<UnlinkRequest, UnlinkResponse>);
  program.Add(RmdirProc, Access::kUpdate, Remove<RmdirRequest, RmdirResponse>);
  program.Add(RenameProc, Access::kUpdate, RenameEntry);
  program.Add(ReaddirProc, Access::kRead, Readdir);
}

}  // namespace vekt::fs::minicluster
