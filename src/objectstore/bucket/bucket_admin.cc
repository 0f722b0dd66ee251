/*
 * Creates, finds and removes buckets by pairing requests to ZIVU with directory and table work in
 * the file system. A creation first makes sure that ZIVU does not know the name, settles the
 * parent directory, makes the bucket's directory and then its tables, and last reports their fids
 * to the file server; EEXIST from these later steps is accepted, which lets a rerun continue a
 * failed attempt. A removal starts at ZIVU and only then checks, empties and unlinks the
 * directory. The steps share nothing but the services in `s_`: fids and errors travel through
 * locals and output parameters.
 */
#include "objectstore/bucket/bucket_admin.h"

#include <cerrno>

#include "base/clock.h"
#include "base/strings.h"
#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/namespace/entries.h"
#include "file/namespace/make_dirs.h"
#include "file/namespace/tree_removal.h"
#include "file/path/attr_reader.h"
#include "file/path/file_opener.h"
#include "file/path/path_resolver.h"
#include "file/volume/kv_requests.h"
#include "file/writeback/file_sync.h"
#include "objectstore/account/account_tables.h"
#include "objectstore/bucket/bucket_names.h"
#include "objectstore/bucket/bucket_tables.h"
#include "objectstore/bucket/error_text.h"
#include "objectstore/metadata/metadata_requests.h"
#include "objectstore/volume/command_lines.h"
#include "objectstore/volume/volume_commands.h"
#include "proto/common.pb.h"
#include "proto/fileserver.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

// The longest path, with its NUL, that a parent may have.
constexpr size_t kMaxParentLen = 4096;
constexpr int kBucketDirMode = 0755;
constexpr uint64_t kBucketChunkSize = 256ULL << 20;
// An account root volume keeps its buckets in this directory.
constexpr std::string_view kBucketsDir = "/buckets";
// The container id that some servers give a parent they do not name.
constexpr uint32_t kUnnamedContainer = 0xFFFFFFFF;

// A fid for the traces.
struct Fids {
  // Widens each part to 64 bits, so that the three match the %llu of the trace formats.
  explicit Fids(const FidMsg& fid) : cid(fid.cid()), cinum(fid.cinum()), uniq(fid.uniq()) {}
  uint64_t cid, cinum, uniq;
};

}  // namespace

// The status inside the reply is traced but not folded into the result, because the callers read
// it in opposite ways: createS3Bucket goes on only with a nonzero status, removeS3Bucket only with
// zero.
int BucketAdmin::lookupBucket(const char* domainName, const char* bucketName,
                              S3LookupBucketResponse* reply) {
  S3LookupBucketRequest request;
  request.set_domainname(domainName);
  request.set_bucketname(bucketName);
  const int err = SendMetadataRequest(s_.core.GetCidCache(), kLookupBucketCall, request, reply);
  if (err != 0 || reply->status() != 0) {
    // The sender's error is shown first, as the status means something only once a reply came.
    // Creating a bucket under a new name passes through here as well, its status being nonzero, so
    // this trace alone is no sign of a failed creation.
    const int shown = err != 0 ? err : reply->status();
    VEKT_TRACE(Client, Err, "S3LookupBucketProc failed for bucket %s, error %s(%lld)", bucketName,
               STRERROR(shown), shown);
  }
  return err;
}

int BucketAdmin::sendBucketDeleteToZivu(const char* domainName, const char* accountName,
                                        const char* bucketName, S3RemoveBucketResponse* reply) {
  S3RemoveBucketRequest request;
  request.set_domainname(domainName);
  request.set_accountname(accountName);
  request.set_bucketname(bucketName);
  int err = SendMetadataRequest(s_.core.GetCidCache(), kRemoveBucketCall, request, reply);
  // The two kinds of error become one result here, but the reply stays with the caller.
  // removeS3Bucket needs it to tell an ENOENT that ZIVU answered from one that the sender
  // returned.
  if (err == 0) err = reply->status();
  if (err != 0) {
    VEKT_TRACE(Client, Err, "S3RemoveBucketProc failed, bucket:%s, err:%s(%lld)", bucketName,
               STRERROR(err), err);
  }
  return err;
}

int BucketAdmin::CheckBucketDir(const Fid& parent, const char* bucketName, const Fid& bucketDir) {
  Fid entry;
  VekClntFileAttr attr;
  // The name is looked up afresh, past the cache, since the answer decides whether a whole tree is
  // deleted. With `resolveLast` off a symbolic link is reported as itself and so fails the
  // directory test below, instead of leading to its target.
  int err = s_.paths.LookupFid(
      bucketName, &entry,
      {.startFid = parent, .resolveLast = false, .fattr = &attr, .skipCache = true});
  // A lookup can succeed without bringing attributes. They are then fetched by fid, and an error
  // of that fetch is judged like one of the lookup: ENOENT refuses the removal, anything else lets
  // it go on.
  if (err == 0 && !attr.valid) err = s_.attrs.GetAttr(entry, &attr);
  if (err == ENOENT) {
    VEKT_TRACE(Client, Err, "bucket %s: its name is not in %llu.%llu.%llu", bucketName,
               VEKT_FID(parent));
    return ENOENT;
  }
  if (err != 0) {
    // Not known to be another's: the removal goes on, and its own steps fail if the directory
    // cannot be reached.
    VEKT_TRACE(Client, Info, "bucket %s: lookup of its name in %llu.%llu.%llu failed, err:%d",
               bucketName, VEKT_FID(parent), err);
    return 0;
  }
  // Both tests matter. If the bucket's directory was renamed and a new one made under the old
  // name, the entry is a directory but its fid differs, and the removal stops before it touches
  // either.
  if (entry != bucketDir || !attr.isDirectory()) {
    VEKT_TRACE(Client, Err,
               "bucket %s: the entry %llu.%llu.%llu of its name in %llu.%llu.%llu is not its "
               "directory %llu.%llu.%llu",
               bucketName, VEKT_FID(entry), VEKT_FID(parent), VEKT_FID(bucketDir));
    return ENOTDIR;
  }
  return 0;
}

int BucketAdmin::removeS3Bucket(const char* bucketName, const char* domainName, char* errString) {
  if (bucketName == nullptr || domainName == nullptr) return EINVAL;
  char reason[kObjectStoreErrorLen];
  if (!isBucketNameValid(bucketName, reason, sizeof(reason))) {
    WriteErrorText(errString, reason);
    VEKT_TRACE(Client, Err, "Invalid BucketName in bucket remove %s: %s", bucketName, reason);
    return EINVAL;
  }
  // Traces the error and hands it back, so that a step can end the call with a single return.
  const auto failed = [bucketName](int err) {
    VEKT_TRACE(Client, Err, "remove s3 bucket failed, bucket name:%s, err:%d", bucketName, err);
    return err;
  };

  S3LookupBucketResponse found;
  int err = lookupBucket(domainName, bucketName, &found);
  // A bucket that ZIVU does not know shows up as the reply's status and not as a sender's error;
  // both have to stop the removal, since without the record there is no directory fid to work on.
  if (err == 0) err = found.status();
  if (err != 0) return failed(err);

  S3RemoveBucketResponse removed;
  // The caller gives no account, so the one on record is used. This is a reference into `found`,
  // which therefore has to stay unchanged until the request is sent.
  const std::string& accountName = found.bucketprops().accountname();
  err = sendBucketDeleteToZivu(domainName, accountName.c_str(), bucketName, &removed);
  // The lookup found the record, so a missing one was forgotten since: by a try of this request
  // whose answer was lost, or by another removal. Either way its directory goes.
  if (err == ENOENT && removed.status() == ENOENT) err = 0;
  // Returned without `failed`, because sendBucketDeleteToZivu has already traced it.
  if (err != 0) return err;

  // ZIVU has forgotten the bucket, so a directory that is lost (unreadable, renamed) no longer
  // keeps it. The directory is emptied unless its parent shows it is not the bucket's.
  const Fid bucketDir(found.bucketprops().bucketdirfid());
  VekClntFileAttr attr;
  // The attributes supply the parent, which both the check and the final Rmdir need, so they have
  // to be read while the directory still exists.
  if ((err = s_.attrs.GetAttr(bucketDir, &attr))) return failed(err);
  Fid parent = attr.parentFid;
  // The directory's own container stands in for an unnamed one. For a bucket directory in
  // container 2051 whose parent comes with cid 4294967295, the lookup and the Rmdir below use
  // 2051; the parent's cinum and uniq are kept.
  if (parent.cid == kUnnamedContainer) parent.cid = bucketDir.cid;
  // Has to come before Rmdirs, which works on the fid alone and would empty the directory whatever
  // name it now has.
  if ((err = CheckBucketDir(parent, bucketName, bucketDir))) return failed(err);
  if ((err = s_.trees.Rmdirs(bucketDir))) {
    VEKT_TRACE(Client, Err, "remove s3 bucket 'f20/olt/odt' failed, bucket name:%s, err:%d",
               bucketName, err);
    return err;
  }
  // Takes the name out of the parent. It comes last because a directory must be empty before it
  // can be removed by name.
  if ((err = s_.entries.Rmdir(parent, bucketName))) return failed(err);
  return 0;
}

// The status of ZIVU's answer picks the path: 0 means that the volume is there, ENOENT that it has
// to be made from the properties sent along, and any other value ends the call. After that both
// good paths meet to form the parent's path and to make sure of the bucket list.
int BucketAdmin::GetParentLocation(std::string* parent, size_t maxLen, const char* domainName,
                                   int aId, bool needsWorm, int ecBucketType, char* argBuf,
                                   int argBufLen, bool* isInlineEC, char* errString) {
  // Emptied up front, so that the caller finds an empty text, and not old content, when no volume
  // had to be made.
  if (argBuf != nullptr && argBufLen > 0) argBuf[0] = '\0';
  zivu::GetBucketCreateLocationRequest request;
  request.set_domainname(domainName);
  request.set_accountid(aId);
  request.set_needsworm(needsWorm);
  request.set_ecbuckettype(
      static_cast<zivu::GetBucketCreateLocationRequest_ECBucketType>(ecBucketType));
  zivu::GetBucketCreateLocationResponse location;
  if (const int err =
          SendMetadataRequest(s_.core.GetCidCache(), kBucketLocationCall, request, &location)) {
    VEKT_TRACE(Client, Err,
               "GetBucketCreateLocationProc failed for domain:%s, account %d, error %d", domainName,
               aId, err);
    return err;
  }

  // Both names refer into `location`, which has to outlive each use below.
  const std::string& volumeName = location.volumename();
  const std::string& volumePath = location.volumepath();
  if (location.status() != 0) {
    if (location.has_errmsg()) WriteErrorText(errString, location.errmsg());
    if (location.status() != ENOENT) {
      VEKT_TRACE(Client, Err, "GetBucketCreateLocationProc failed, status %d", location.status());
      return location.status();
    }
    // The volume is to be made first.
    if (!location.has_aeproperties()) {
      // ENOENT alone is not enough to make a volume: the command line is built from these
      // properties, so without them the call ends before anything is created.
      VEKT_TRACE(Client, Err,
                 "GetBucketCreateLocationProc: Need Object Store AE properties to create the "
                 "volume");
      return EINVAL;
    }
    // Writes the command line into the caller's buffer, which volumeCreate then takes as its
    // input. The caller's buffer must therefore be large enough for the command, and it still
    // holds the text after the call.
    if (FillCreateCommandRequest(argBuf, argBufLen, aId, volumePath.c_str(), volumeName.c_str(),
                                 false, needsWorm, location.isinlineec(),
                                 location.aeproperties()) != 0) {
      VEKT_TRACE(Client, Err, "Error creating command for volume create for domain:%s, account:%d",
                 domainName, aId);
      return EINVAL;
    }
    char message[kObjectStoreErrorLen] = "";
    if (const int err = s_.volumes.volumeCreate(argBuf, argBufLen, volumeName.c_str(),
                                                volumePath.c_str(), message)) {
      VEKT_TRACE(Client, Err, "Volume create failed %s %d", message, err);
      return err;
    }
    if (location.isinlineec()) {
      VEKT_TRACE(Client, Debug, "Creating CORRA event table for volume %s", volumeName);
      // Here a failure ends the call, although the volume has been made and stays. When a later
      // call gets status 0 for that volume, the branch below tries the event table again.
      if (const int err = s_.accountTables.createCorraEventDB(volumeName.c_str(), message)) {
        VEKT_TRACE(Client, Err, "Failed to create CORRA event table %s %d", message, err);
        return err;
      }
      VEKT_TRACE(Client, Debug, "Created CORRA event table successfully for volume %s", volumeName);
    }
  } else if (location.isinlineec()) {
    // An earlier creation that made the volume may have failed at its event table, which nothing
    // else would make: made now if it is missing. A volume that cannot have one still takes
    // buckets, as before.
    char message[kObjectStoreErrorLen] = "";
    // The error is only traced and the call goes on, unlike for a volume made just now.
    if (const int err = s_.accountTables.createCorraEventDB(volumeName.c_str(), message)) {
      VEKT_TRACE(Client, Err, "CORRA event table of volume %s is not there: %s %d", volumeName,
                 message, err);
    }
  }

  // The whole parent must fit: a cut one would name some other directory.
  const bool accountRoot =
      volumeName.starts_with(VektClusterS3Defaults::default_instance().accountrootvolprefix());
  // An account root volume gets its buckets one level down: the volume path "/a" gives the parent
  // "/a/buckets". Any other volume is itself the parent.
  const std::string_view suffix = accountRoot ? kBucketsDir : std::string_view();
  // The comparison leaves room for the NUL. With `maxLen` 4096 and the 8 bytes of "/buckets", a
  // volume path of 4087 bytes passes (4095 in all) and one of 4088 is refused.
  if (volumePath.empty() || volumePath.size() + suffix.size() >= maxLen) {
    VEKT_TRACE(Client, Err,
               "GetBucketCreateLocationProc failed, invalid parent location %s%s(%lld)", volumePath,
               suffix, volumePath.size() + suffix.size());
    return EINVAL;
  }
  // The bucket list sits at the top of the volume, so the path goes in without the suffix. EEXIST
  // means that the list is complete already; any other error reaches the caller as EINVAL, its own
  // number being lost.
  if (const int err = s_.tables.CheckAndCreateVolBucketTable(volumePath);
      err != 0 && err != EEXIST) {
    VEKT_TRACE(Client, Err, "BucketListTable create failed");
    return EINVAL;
  }
  *parent = volumePath;
  *parent += suffix;
  if (accountRoot) VEKT_TRACE(Client, Debug, "Parent location is %s", *parent);
  // Like `parent`, set only when all steps have succeeded; after an error the caller's value is
  // unchanged.
  if (isInlineEC != nullptr) *isInlineEC = location.isinlineec();
  return 0;
}

int BucketAdmin::sendBucketCreateFinish(const char* bucketName, const char* accountName,
                                        const FidMsg& parentFid, bool worm, uint64_t ownerUid,
                                        const FidMsg& bucketDirFid, const FidMsg& oltFid,
                                        const FidMsg& odtFid, const FidMsg& f2oFid,
                                        S3BucketCreateFinishResponse* resp, bool isInlineEC) {
  const Fids dir(bucketDirFid), olt(oltFid), odt(odtFid), f2o(f2oFid);
  VEKT_TRACE(Client, Debug,
             ">sendBucketCreateFinish: Bucket %s, bucketDirFid %llu.%llu.%llu, oltFid "
             "%llu.%llu.%llu, odtFid %llu.%llu.%llu, f2oFid %llu.%llu.%llu",
             bucketName, dir.cid, dir.cinum, dir.uniq, olt.cid, olt.cinum, olt.uniq, odt.cid,
             odt.cinum, odt.uniq, f2o.cid, f2o.cinum, f2o.uniq);
  S3BucketCreateFinishRequest request;
  S3BucketProperties& props = *request.mutable_bucketprops();
  props.set_isworm(worm);
  props.set_owneruid(ownerUid);
  *props.mutable_bucketdirfid() = bucketDirFid;
  *props.mutable_oltfid() = oltFid;
  *props.mutable_odtfid() = odtFid;
  *props.mutable_f2ofid() = f2oFid;
  // The time is taken from this client's clock, in milliseconds, when the request is built. A
  // rerun of a failed creation thus sends a new time and not that of the first attempt.
  props.set_creationtime(static_cast<int64_t>(CurrentTimeMillis()));
  props.set_isinlineec(isInlineEC);
  VEKT_TRACE(Client, Info,
             "sendBucketCreateFinish: Bucket %s - worm=%d, ownerUid=%llu, isInlineEC=%d",
             bucketName, worm, ownerUid, isInlineEC);
  *request.mutable_parentfid() = parentFid;
  request.set_accountname(accountName);
  request.set_bucketname(bucketName);
  // Without credentials nothing is sent, and the error goes straight back with `resp` untouched.
  if (const int err = s_.core.AddCredentials(request.mutable_creds())) return err;
  // The parent's fid goes along as the request's destination, besides being a field of the
  // message. EEXIST takes the error path here too; it is createS3Bucket that counts it as a
  // completed bucket.
  if (const int err = s_.kv.SendBucketCreateFinish(bucketName, Fid(parentFid), request, resp)) {
    VEKT_TRACE(Client, Debug,
               "S3BucketCreateFinish failed, File %s, error %s(%lld), primaryFid %lld.%lld.%lld",
               bucketName, STRERROR(err), err, dir.cid, dir.cinum, dir.uniq);
    return err;
  }
  return 0;
}

int BucketAdmin::createS3Bucket(const char* parent, const char* bucketName, const char* domainName,
                                const char* accountName, int accountId, bool worm,
                                uint64_t ownerUid, bool* isStorageOptimizedEC, char* argBuf,
                                int argBufLen, char* errString) {
  if (bucketName == nullptr || domainName == nullptr || accountName == nullptr) return EINVAL;
  char reason[kObjectStoreErrorLen];
  if (!isBucketNameValid(bucketName, reason, sizeof(reason))) {
    WriteErrorText(errString, reason);
    VEKT_TRACE(Client, Err, "Invalid BucketName in bucket create %s: %s", bucketName, reason);
    return EINVAL;
  }

  S3LookupBucketResponse found;
  const int lookupErr = lookupBucket(domainName, bucketName, &found);
  // Only a reply with a nonzero status lets the creation continue. A reply with status 0 gives
  // EEXIST, while a lookup that could not be made returns its own error, as nothing is then known
  // about the name.
  if (lookupErr != 0 || found.status() == 0) {
    WriteErrorText(errString, StringPrintf("createS3Bucket Failed[%s]: BucketExist", bucketName));
    VEKT_TRACE(Client, Err, "BucketCreate failed with EEXIST %s status %d", bucketName,
               found.status());
    return lookupErr != 0 ? lookupErr : EEXIST;
  }

  std::string location;
  // Stays false when the caller names the parent, since only GetParentLocation learns the value
  // from ZIVU.
  bool isInlineEC = false;
  if (parent == nullptr || *parent == '\0') {
    // Three wishes in one number: no pointer gives 0, false gives 1 and true gives 2.
    // GetParentLocation casts it to the request's enumeration, so the numbers must agree with
    // that.
    const int kind = isStorageOptimizedEC == nullptr ? 0 : (*isStorageOptimizedEC ? 2 : 1);
    if (const int err = GetParentLocation(&location, kMaxParentLen, domainName, accountId, worm,
                                          kind, argBuf, argBufLen, &isInlineEC, errString)) {
      VEKT_TRACE(Client, Err, "BucketCreate:GetParentLocation failed with err %d %s", err,
                 bucketName);
      return err;
    }
  } else {
    location = parent;
  }

  std::string trailpath;
  Fid bucketDir;
  const MkdirOptions dirOptions = {.mask = 0,
                                   .mode = kBucketDirMode,
                                   .compress = true,
                                   .chunkSize = kBucketChunkSize,
                                   .isBucketDir = true,
                                   .trailpath = &trailpath};
  int err = s_.dirs.TraverseAndCreateDirs(location, bucketName, dirOptions, &bucketDir, true);
  // EEXIST goes on: the directory may come from an attempt that failed later, and `bucketDir` then
  // holds the fid of the one that stands there.
  if (err != 0 && err != EEXIST) {
    WriteErrorText(
        errString,
        StringPrintf("createS3Bucket Failed[%s]: TraverseAndCreateDirs failed, error %s(%d)",
                     bucketName, STRERROR(err), err));
    VEKT_TRACE(Client, Err, "BucketCreate:CreateDirs failed with err %d %s", err, bucketName);
    return err;
  }

  // The same string served the directory creation and is still referenced by `dirOptions`; it is
  // emptied so that Open starts without the earlier trail.
  trailpath.clear();
  InodeRef parentInode;
  // Opened for its fid, which the finishing request carries. `failIfNotRegular` is off because the
  // parent is a directory. From here on each return has to give the inode back through Close.
  if ((err = s_.opener.Open(location, &parentInode,
                            {.failIfNotRegular = false, .trailpath = &trailpath}))) {
    WriteErrorText(
        errString,
        StringPrintf("createS3Bucket Failed[%s]: Open parent:%s failed with error: %s(%d)",
                     bucketName, location.c_str(), STRERROR(err), err));
    VEKT_TRACE(Client, Err, "BucketCreate:Open parent failed with err %d %s", err, bucketName);
    return err;
  }
  FidMsg parentFid, dirFid, oltFid, odtFid, f2oFid;
  parentInode->fattr().fid.CopyTo(&parentFid);
  bucketDir.CopyTo(&dirFid);

  // Needs the directory made above, since the tables are created by path inside it. Their fids are
  // filled for tables that existed before as well, so a rerun reports the same set.
  err = s_.tables.createBucketTables(location, bucketName, &oltFid, &odtFid, &f2oFid);
  if (err != 0 && err != EEXIST) {
    (void)s_.sync.Close(std::move(parentInode), false);
    return err;
  }

  S3BucketCreateFinishResponse finished;
  // Comes last because it carries the fids of the directory and the three tables. If it fails,
  // these stay in place and a rerun picks them up.
  err = sendBucketCreateFinish(bucketName, accountName, parentFid, worm, ownerUid, dirFid, oltFid,
                               odtFid, f2oFid, &finished, isInlineEC);
  if (err != 0 && err != EEXIST) {
    WriteErrorText(errString,
                   StringPrintf("createS3Bucket Failed[%s]: sendBucketCreateFinish failed: "
                                "error:%s(%d) errStr: %s",
                                bucketName, STRERROR(err), err, finished.errstring().c_str()));
    VEKT_TRACE(Client, Err, "BucketCreate:Finish failed with err %d %s", err, bucketName);
    (void)s_.sync.Close(std::move(parentInode), false);
    return err;
  }
  const Fids p(parentFid), d(dirFid), o(oltFid);
  VEKT_TRACE(Client, Info,
             "createS3Bucket Successful[%s]: parentFid %llu.%llu.%llu, bucketDirFid "
             "%llu.%llu.%llu, oltFid %llu.%llu.%llu",
             bucketName, p.cid, p.cinum, p.uniq, d.cid, d.cinum, d.uniq, o.cid, o.cinum, o.uniq);
  (void)s_.sync.Close(std::move(parentInode), true);
  // Either 0 or EEXIST at this point; with EEXIST the file server already knew the bucket, and the
  // work is done all the same.
  return err;
}

}  // namespace vekt::fs
