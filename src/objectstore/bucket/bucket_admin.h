// BucketAdmin of the object store: making one (where ZIVU says, making its volume when told),
// finding one at ZIVU, and removing one with everything in its directory.
#pragma once

#include <cstdint>
#include <string>

#include "vekt/export.h"

namespace vekt::fs {

class AccountTables;
class AttrReader;
class ClientCore;
class Entries;
class FileOpener;
class FileSync;
class FidMsg;
struct Fid;
class KvRequests;
class MakeDirs;
class ObjectStoreTables;
class PathResolver;
class S3BucketCreateFinishResponse;
class S3LookupBucketResponse;
class S3RemoveBucketResponse;
class TreeRemoval;
class VolumeCommands;

// The file client's services that the object store's administration is built on.
struct ObjectStoreFileServices {
  ClientCore& core;
  AttrReader& attrs;
  PathResolver& paths;
  FileOpener& opener;
  class FileSync& sync;  // Named so: a message enumeration has a value of that name.
  MakeDirs& dirs;
  Entries& entries;
  TreeRemoval& trees;
  KvRequests& kv;
};

// Thread-safe; every call blocks on its requests, and nothing is kept between calls. Names are
// NUL-terminated texts that must not be null. Error buffers take kObjectStoreErrorLen bytes and
// are written only where a call says so, always terminated.
class VEKT_EXPORT BucketAdmin {
 public:
  struct Services : ObjectStoreFileServices {
    ObjectStoreTables& tables;
    VolumeCommands& volumes;
    AccountTables& accountTables;
  };
  explicit BucketAdmin(const Services& services) : s_(services) {}

  // Makes the bucket `bucketName` of the account in `parent`, or, when that is null or empty,
  // where ZIVU places the account's buckets; `argBuf` then takes the command line of a volume
  // that ZIVU asks to be made. `isStorageOptimizedEC`, if given, asks for inline (true) or other
  // erasure coding. A rerun after a failure takes what the failed call made. 0, EEXIST when the
  // file server knew the bucket already (after the bucket was completed), or the error; EEXIST
  // with "BucketExist" in `errString` when ZIVU has the bucket. A directory that stands under the
  // bucket's name in the parent already is taken as it is, with its fid. ENOTDIR when anything
  // else stands there, a symbolic link too (it is not followed): nothing is made in it.
  [[nodiscard]] int createS3Bucket(const char* parent, const char* bucketName,
                                   const char* domainName, const char* accountName, int accountId,
                                   bool worm, uint64_t ownerUid, bool* isStorageOptimizedEC,
                                   char* argBuf, int argBufLen, char* errString);

  // Asks ZIVU where the account's new buckets go and makes that place ready: the volume if ZIVU
  // says it is missing, its event table for inline erasure coding, and its bucket list. The
  // directory of the buckets goes to `parent`; it must be shorter than `maxLen`.
  [[nodiscard]] int GetParentLocation(std::string* parent, size_t maxLen, const char* domainName,
                                      int aId, bool needsWorm, int ecBucketType, char* argBuf,
                                      int argBufLen, bool* isInlineEC, char* errString);

  // Tells the file server of the parent's container that the bucket is complete; `resp` takes its
  // reply.
  [[nodiscard]] int sendBucketCreateFinish(const char* bucketName, const char* accountName,
                                           const FidMsg& parentFid, bool worm, uint64_t ownerUid,
                                           const FidMsg& bucketDirFid, const FidMsg& oltFid,
                                           const FidMsg& odtFid, const FidMsg& f2oFid,
                                           S3BucketCreateFinishResponse* resp, bool isInlineEC);

  // 0 when a reply came, whose `status` then says whether the bucket exists (0) or not (ENOENT);
  // else the sender's error.
  [[nodiscard]] int lookupBucket(const char* domainName, const char* bucketName,
                                 S3LookupBucketResponse* reply);

  // Has ZIVU forget the bucket. 0, the sender's error or the reply's status.
  [[nodiscard]] int sendBucketDeleteToZivu(const char* domainName, const char* accountName,
                                           const char* bucketName, S3RemoveBucketResponse* reply);

  // Removes the bucket: first from ZIVU, then its directory with all in it. The directory is not
  // emptied when the parent that its attributes name shows it is not the bucket's (see
  // CheckBucketDir): the call then ends with ENOENT (the bucket's name is not there) or ENOTDIR
  // (the name is not a directory, or another one). A directory whose attributes cannot be read
  // ends the call with that error. Any failure after ZIVU forgot the bucket leaves the directory,
  // whole or in part, and a second removal then ends at the lookup with ENOENT. `errString`
  // receives only the reason that a name is refused (EINVAL).
  [[nodiscard]] int removeS3Bucket(const char* bucketName, const char* domainName, char* errString);

 private:
  // Whether `parent` shows that `bucketDir` is not the bucket's directory: ENOENT when
  // `bucketName` is not there; ENOTDIR when the entry of that name, as it is (a symbolic link is
  // not followed), is not a directory or is another one. Else 0, a lookup that fails otherwise
  // too: it proves nothing, and the removal's own steps then meet the fault.
  [[nodiscard]] int CheckBucketDir(const Fid& parent, const char* bucketName, const Fid& bucketDir);

  Services s_;
};

}  // namespace vekt::fs
