/* What a file-system daemon (a FUSE daemon or an NFS gateway) calls to serve the cluster by fid.
 * Link with -lvektclient.
 *
 * Every call runs on the daemon's thread and blocks while the servers answer. Results do not share
 * one convention; each declaration says its own. Where it says "-1", errno holds the reason. A null
 * or unusable handle is EINVAL in the function's convention.
 *
 * Identity. A handle of type FUSE (SetFSHandleType) never changes the calling thread's user: the
 * daemon sets it for each request. Other handles act as their own user.
 *
 * Attributes. st_ino is always 0xFFFFFFFF: the daemon numbers its inodes itself. Volume links and
 * key-value stores show as symbolic links. The size of a file open in this process includes what
 * it has written and not yet flushed.
 *
 * The records below are shared with the daemon as plain C data; their x86-64 sizes are pinned by
 * the library.
 */
#ifndef VEKT_FUSE_H_
#define VEKT_FUSE_H_

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "vekt/export.h"
#include "vekt/fuse_lock.h"
#include "vekt/hdfs.h"
#include "vekt/referrals.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records --------------------------------------------------------------------------------- */

typedef struct fuse_fid {
  uint32_t cid;   /* The container. */
  uint32_t cinum; /* The inode within it. */
  uint32_t uniq;  /* Tells apart the files that have used that inode. */
} FuseFid;

typedef struct fuse_file_attr {
  bool hasAce; /* The file has an access control expression. */
  bool hasPbs; /* The file has a security policy. */
  int64_t chunkSize;
  uint32_t compressorType;
  bool canCompress;
  struct stat stbuf;
} FuseFileAttr;

typedef struct read_dir_entry {
  int namelen; /* Without the NUL. */
  char filename[256];
  uint64_t offset; /* The cookie that continues a listing after this entry. */
  struct stat stbuf;
} ReadDirEntry;

/* What readdir_ll fills besides the entries. The fields marked "yours" are never touched. */
typedef struct readdir_resp_ {
  ReadDirEntry* dirents; /* Yours. */
  uint32_t numEntries;   /* Yours. */
  FuseFid* cFid;         /* With needsChildAttrs: each entry's fid, at the entry's index. */
  int* hasAce;           /* With needsChildAttrs: 1 where the entry has an access expression. */
  uint64_t* clusterId;   /* Yours. */
  bool eod;              /* After a successful batch: whether the directory ended. */
  char* buffer;          /* Yours. */
  uint32_t bufSize;      /* Yours. */
  char* retbuf;          /* Yours. */
  size_t bufOff;         /* Yours. */
} readdir_resp_t;

typedef struct pathwalk_resp_ {
  uint64_t clusterid; /* Of the cluster that walked the path. */
  uint64_t fuse_ino;  /* Yours: never written. */
  FuseFid fid;
  FuseFileAttr attr;
} pathwalk_resp_t;

/* Where getattr_ll reads the attributes. Any other value is DEFAULT. C++ sees the type as int
   wide, so that such a value from a C caller is a valid one there too. */
typedef enum fetch_loc_
#ifdef __cplusplus
    : int
#endif
{ DEFAULT = 0, /* This process's inode table when it is current, else the file server. */
  CACHE = 1,   /* The inode table only; never a request. */
  SERVER = 2,  /* The file server always; the inode table is neither read nor updated. */
} fetch_loc_t;

/* Which attributes a setattr or mkdir is about. */
typedef enum SetAttrBitMask {
  SAUserBit = 1,
  SAGroupBit = 2,
  SAMtimeBit = 4,
  SAAtimeBit = 8,
  SAModeBit = 16,
  SAReplBit = 32,
  SACompressBit = 64,
  SAChunkSizeBit = 128,
  SATruncateBit = 256,
  SACompressorTypeBit = 512,
  SAServerMtimeBit = 1024,
  SAServerCtimeBit = 2048,
  SAWireSecureBit = 4096,
} SetAttrBitMask;

/* The file system's access rights. */
typedef enum AccessBits {
  AccessZero = 0,
  AccessRead = 1,
  AccessLookup = 2,
  AccessModify = 4,
  AccessExtend = 8,
  AccessDelete = 16,
  AccessExecute = 32,
  AccessFull = 63,
} AccessBits;

/* Whom a daemon acts for in one request: see get_client_creds (vekt/fuse_async.h). */
typedef struct fuse_creds_s {
  uid_t uid;
  gid_t gid;
  uint32_t clientIp; /* IPv4, of the client that the daemon serves. */
} FuseCreds;

/* The completion of an asynchronous entry: `cbArg` as given, and the result. */
typedef void CallbackFunc(void* cbArg, int err);

/* ---- Start-up ------------------------------------------------------------------------------- */

/* What fuseInit is told. */
typedef struct init_params_ {
  uint32_t ra_sessions; /* The most read-ahead sessions open at once. */
  uint32_t mauv_shmid;  /* The daemon's monitoring segment; only logged. */
  uint64_t chunksize;   /* Out: the chunk size that the cluster list gives a daemon. */
  bool flushInline;     /* Writes go out at once. */
  bool fastLocalDirectIO;
  bool evenlySpreadData;
  uint32_t lib_index; /* Which of the process's daemon instances this is, 0 to 15. */
  char* ticket_path;  /* Null: the default. */
  char* conf_file;    /* The cluster list; null: the default. */
  char* core_site_path;
  bool isNFS4Client;
  bool usePhantomFilesDir; /* Files removed while open are hidden in one directory per volume. */
  bool asyncMode;
  int num_async_queues;                /* Not read. */
  uint32_t numRpcThreads;              /* 0 is 1. */
  add_referrals_fn addReferralsCb;     /* NFS gateway only. */
  clear_referrals_fn clearReferralsCb; /* NFS gateway only. */
} init_params_t;

/* Once, before anything else. 0, or -1 with EIO. */
VEKT_EXPORT int fuseInit(const char* logFile, init_params_t* config);
/* A handle of type FUSE on the cluster, for the process's user; every later call passes it.
 * `clusterid` may be null. 0 or -1. */
VEKT_EXPORT int fuseConnectCluster(const char* cluster, hdfsFS* fs, uint64_t* clusterid);
/* Announces the mount. *fsId 0 asks for a new id, which needs a hostid file in `fuse_home`.
 * Returns the registration's result; *shutdown becomes 1 when the daemon cannot go on. */
VEKT_EXPORT int fuseRegister(hdfsFS fs, const char* fusemnt, int posixClientType, uint64_t* fsId,
                             int* shutdown, bool registerAsNfs, uint32_t hb_interval,
                             const char* fuse_home);
/* At the interval it returns in *heartbeatInterval; *reRegister asks for fuseRegister again. */
VEKT_EXPORT int fuseHeartbeat(hdfsFS fs, uint64_t fsId, int* reRegister, bool heartbeatAsNfs,
                              uint32_t* heartbeatInterval);
/* 0 if the handle has a client, else -1. Changes nothing. */
VEKT_EXPORT int fuseMarkClient(hdfsFS fs, uint32_t maxRASessions);
/* At most `num` cluster names of the cluster list, each a copy that is yours to free(), and their
 * number in *count (-1 on failure). 0, -1 with EIO before fuseInit, or the error number. */
VEKT_EXPORT int fuseGetClusters(char** list, int num, int* count);
/* 1 if `uid` is in group `gid`, 0 if not or for a null handle, -1 without a client. */
VEKT_EXPORT int fuseIsPartOfGroup(hdfsFS fs, uid_t uid, gid_t gid);
/* The user of the calling thread's later requests, on every cluster. 0 or -1. */
VEKT_EXPORT int fusePopulateUserInfo(hdfsFS fs, uid_t uid, gid_t gid, uint32_t clientIp);
/* The cluster's capacity and use in bytes. 0 or -1; EIO when the cluster gave no figures. */
VEKT_EXPORT int fuseGetDiskStatus(hdfsFS fs, uint64_t* capacity, uint64_t* used);
/* Milliseconds since the epoch, from a clock that is cheap to read. */
VEKT_EXPORT uint64_t get_time_of_day(void);

/* ---- Conversions ----------------------------------------------------------------------------- */

/* The access bits that an open with these flags needs. Bit 0x20 asks for execution too. */
VEKT_EXPORT int fuseGetVektAccessBits(int flags);
/* Between access(2) masks and AccessBits. Searching a directory is AccessLookup. */
VEKT_EXPORT int posix2vekt_access(int mask, bool isDirectory);
VEKT_EXPORT int vekt2posix_access(int allowed, bool isDirectory);

/* ---- Lookups and attributes ------------------------------------------------------------------ */

/* `name` in the directory `pFid`; a symbolic link is returned as itself. `attr` may be null.
 * Returns 0 or the error number (also in errno). A failed attribute read has written *retFid. */
VEKT_EXPORT int lookup_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFid* retFid,
                          FuseFileAttr* attr);

/* 0 or -1. With CACHE always 0: *present (if given) tells whether *attr was filled. After a
 * request, a zero uniquifier in *f becomes the file's. */
VEKT_EXPORT int getattr_ll(hdfsFS fs, FuseFid* f, FuseFileAttr* attr, int* present,
                           fetch_loc_t from);
/* From the inode table alone: 0, or -1 when it holds nothing current. */
VEKT_EXPORT int getattrcache_ll(hdfsFS fs, FuseFid* f, FuseFileAttr* attr);
/* lookup_ll's attributes, with -1. */
VEKT_EXPORT int getattr_by_name_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFileAttr* attr);
/* Only "/" is accepted: the root's fid and attributes. 0 or -1. */
VEKT_EXPORT int getattrpath_ll(hdfsFS fs, const char* path, FuseFid* fid, FuseFileAttr* attr);
/* The stored mode word, without the type bits of struct stat. 0 or -1. */
VEKT_EXPORT int inode_filetype_ll(hdfsFS fs, FuseFid* f, int* mode);

/* A whole path from the root, always asking the servers. Earlier symbolic links are followed,
 * the last one only with `resolve_symlink`. 0 or -1; a path longer than 4096 bytes is
 * ENAMETOOLONG. *out is untouched on failure but for a refused conversion. */
VEKT_EXPORT int pathwalk(hdfsFS fs, const char* name, int resolve_symlink, pathwalk_resp_t* out);

/* ---- Files --------------------------------------------------------------------------------- */

/* Makes a regular file, or with `dev` and a type in `mode` other than S_IFREG a device, FIFO or
 * socket; opens nothing. The permission bits of `mask` are cleared from `mode`. An existing name
 * is EEXIST with O_EXCL in `flags` and 0 without, and either way *childFid and *attr (each may be
 * null) describe what has the name. `nameSizeInBytes` (may be null) receives the size of the
 * parent's container. Returns 0 or the error number, and stores it in errno. */
VEKT_EXPORT int create_ll(hdfsFS fs, FuseFid* pFid, const char* name, int flags, mode_t mask,
                          mode_t mode, uint64_t* nameSizeInBytes, dev_t* dev, FuseFid* childFid,
                          FuseFileAttr* attr);

/* Opens an existing regular file; O_CREAT and O_EXCL are ignored, and no access is checked: ask
 * access_ll first. O_TRUNC truncates (EACCES when read-only), O_APPEND starts at the end, and
 * O_DIRECT, O_DSYNC and O_SYNC bypass the page cache. Read-ahead calls the lock callbacks (each
 * may be null; the asynchronous pair only in an NFSv4 gateway) with `cbarg` around each fill, on
 * its own threads, until the close. `mode` is ignored. NULL on failure. */
VEKT_EXPORT hdfsFile open_ll(hdfsFS fs, FuseFid* f, int flags, int mode, void (*ralockcb)(uint64_t),
                             void (*raunlockcb)(uint64_t), FuseAsyncLockCbFunc* ralockacb,
                             FuseAsyncUnlockCbFunc* raunlockacb, uint64_t cbarg,
                             bool skipOwnerPermCheck);
/* Frees the handle whatever happens. 0 or -1. */
VEKT_EXPORT int closefile_ll(hdfsFS fs, hdfsFile file, bool flush);
/* Writes `length` bytes of the iovecs at `offset`, as the file's opener, who then stays the
 * calling thread's user. The data goes out at a flush, a close with `flush`, or in its own time.
 * The byte count, or -1. */
VEKT_EXPORT tSize writev_ll(hdfsFS fs, hdfsFile file, const struct iovec* iov, int iovCount,
                            uint64_t offset, uint32_t length);
/* Reads without copying: fills `iov` with pieces of 8 KiB pages and the array of page handles at
 * `pageList` with the page of each piece, both with room for one entry per page that the range
 * touches, and *outIovCount with the number filled. Returns the bytes, 0 at the end of the file
 * (which also sets *eofp; clear it first), or -1. *pread tells which pages they are: give them
 * back with release_pages and that value once their bytes are sent on, before the close.
 * `skip_cache` reads past the page cache, as does a stream without one. */
VEKT_EXPORT int read_ll(hdfsFS fs, hdfsFile file, struct iovec* iov, int* outIovCount,
                        uint64_t offset, uint32_t length, bool* eofp, void* pageList, int* pread,
                        int dora, int skip_cache);
/* Gives back the first `pageCount` pages of a read; every slot becomes null. */
VEKT_EXPORT void release_pages(hdfsFile file, void* pageList, int pageCount, int pread);
/* Sends what is buffered; with `do_disk_flush` the servers also sync it to disk. 0 or -1. */
VEKT_EXPORT int flush_ll(hdfsFS fs, hdfsFile file, bool do_disk_flush);
/* The same for a fid, open or not. 0 or -1. */
VEKT_EXPORT int flush_ino_ll(hdfsFS fs, FuseFid* fuseFid);
/* Sends what is buffered up to `filesize` and makes cached pages stale from there. Returns 0 or
 * the error number, -1 for a null argument. */
VEKT_EXPORT int flush_ll_secondary(hdfsFS fs, FuseFid* cFid, uint64_t filesize);
/* Only the primary opener's last close removes a file unlinked while open. 0 or -1. */
VEKT_EXPORT int set_primary_ll(hdfsFS fs, hdfsFile file, uint8_t value);
/* The cluster's capacity and use in bytes; either pointer may be null. 0 or -1; EIO when the
 * cluster gave no figures. */
VEKT_EXPORT int get_diskstatus(hdfsFS fs, uint64_t* cap, uint64_t* used);
/* Always NULL. */
VEKT_EXPORT char*** getBlockInfo_ll(hdfsFS fs, FuseFid* f, int64_t start, int64_t len,
                                    bool usePrimaryFid);
/* The most pages that all page caches together may hold. */
VEKT_EXPORT void fuseSetMaxCachedPages(uint64_t val);

/* ---- Names ----------------------------------------------------------------------------------- */

/* `mode` is sent as it is: apply the umask first. `mask` may hold SACompressBit, which applies
 * `compress`; a configured chunk size is always applied. 0 or -1. */
VEKT_EXPORT int mkdir_ll(hdfsFS fs, FuseFid* pFid, const char* name, int mask, int mode,
                         bool compress, FuseFid* childFid, FuseFileAttr* attr);
/* 0; -1 for a bad argument or attributes that cannot be converted; the error number itself when
 * the request fails. `mask` is ignored, `childFid` and `attr` may be null. */
VEKT_EXPORT int symlink_ll(hdfsFS fs, const char* target, FuseFid* parentFid, const char* linkname,
                           int mask, FuseFid* childFid, FuseFileAttr* attr);
/* *attr receives the file's attributes after the link. 0 or -1; EXDEV across containers. */
VEKT_EXPORT int link_ll(hdfsFS fs, FuseFid* sFuseFid, FuseFid* tFuseFid, const char* linkname,
                        FuseFileAttr* attr);
/* The link's text, yours to free(); a table reads "vekt::table::CID.CINUM.UNIQ". NULL on failure.
 */
VEKT_EXPORT const char* readlink_ll(hdfsFS fs, FuseFid* f);

/* Unlink or rmdir. With `cFid`, its type decides; a file open in this process is moved out of
 * sight (".fuseNAME.CINUM.UNIQ", in the volume's phantom directory if the daemon enabled it) and
 * unlinked at its last close, and a refused removal leaves it as it was. Returns 0, -1 for a bad
 * argument (EINVAL) or a key-value table with `needToCheckKvstoreTable` (EPERM), else the error
 * number. errno holds the result, 0 included. */
VEKT_EXPORT int remove_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFid* cFid, bool recursive,
                          bool needToCheckKvstoreTable);
/* One request each: 0 or -1. make_hidden renames NAME to ".fuseNAME" in its directory. */
VEKT_EXPORT int unlink_ll(hdfsFS fs, FuseFid* pFid, const char* name);
VEKT_EXPORT int rmdir_ll(hdfsFS fs, FuseFid* pFid, const char* name);
VEKT_EXPORT int make_hidden(hdfsFS fs, FuseFid* pFid, const char* name);
/* Has the last close of `cFid` unlink it; *canDelete is true when it is not open here, so that it
 * may be unlinked at once. 0 or -1. Sends nothing. */
VEKT_EXPORT int mark_delete(hdfsFS fs, FuseFid* cFid, FuseFid* pFid, bool* canDelete);
/* After a removal made elsewhere: marks the child, if open here, and forgets the parent. 0 or -1.
 */
VEKT_EXPORT int unlink_ll_secondary(hdfsFS fs, FuseFid* pFid, FuseFid* cFid);

/* A null `dstName` keeps the name. A parent removed while open here is ENOENT. Returns 0 or the
 * error number, and stores the result in errno either way. */
VEKT_EXPORT int rename_ll(hdfsFS fs, FuseFid* srcPFid, const char* srcName, FuseFid* dstPFid,
                          const char* dstName);
/* After a rename made elsewhere: forgets both parents here. 0 or -1. */
VEKT_EXPORT int rename_ll_secondary(hdfsFS fs, FuseFid* spFid, FuseFid* dpFid);

/* One batch of entries from the cookie `offset` (0 first, then the last entry's offset) into
 * `buf`, an array of ReadDirEntry with room for *numEntries of them (0 asks for up to 16384).
 * *numEntries becomes the number written; *perr (if given) 0 or the error. `bufsize` is the byte
 * budget of the server's reply. `needSlashVekt` is ignored. Always returns NULL. */
VEKT_EXPORT hdfsFileInfo* readdir_ll(hdfsFS fs, FuseFid* dFid, bool showVols, bool needSlashVekt,
                                     bool showHidden, int* numEntries, int* perr, uint64_t offset,
                                     bool needsChildAttrs, char* buf, uint32_t bufsize,
                                     readdir_resp_t* resp);
/* In bytes, of the container that holds `f`; UINT64_MAX on failure. */
VEKT_EXPORT uint64_t getNameContainerSize_ll(hdfsFS fs, FuseFid* f);

/* ---- Attributes and caches ------------------------------------------------------------------ */

/* Changes what `mask` (of SetAttrBitMask) selects from *inAttr, after flushing this process's
 * writes of the file. A mask of 0 only reads. `replication` has no effect. *outAttr, if given,
 * receives the attributes afterwards. 0 or -1. */
VEKT_EXPORT int setattr_ll(hdfsFS fs, FuseFid* fuseFid, int mask, FuseFileAttr* inAttr,
                           short replication, FuseFileAttr* outAttr, bool perm);
/* After a change made elsewhere: with SATruncateBit cuts what this process holds to
 * attr->st_size; with an owner, group or mode bit flushes and makes cached pages stale; else only
 * flushes. Sends no change. 0, or -1 when a flush failed. */
VEKT_EXPORT int setattr_ll_secondary(hdfsFS fs, FuseFid* cFid, int to_set, struct stat* attr);
/* Forgets the inode of `f`; an open one only if `forced`, and its open handles then fail but for
 * their close. Returns 0 or EINVAL itself, and leaves errno alone. */
VEKT_EXPORT int invalidate_inode(hdfsFS fs, FuseFid* f, bool forced);
/* 1 if the file is open here and holds written data not yet sent, else 0. */
VEKT_EXPORT int inode_has_pending_bufs(hdfsFS fs, FuseFid* fid);
/* Makes the cached pages of the file stale from `offset` on. 0 or -1. */
VEKT_EXPORT int fuseIncrVersion(hdfsFS fs, FuseFid* fid, uint64_t offset);

/* ---- Extended attributes --------------------------------------------------------------------
 * These return 0 or the error number, and leave errno alone. An attribute that is not set is
 * ENODATA. What they hand out through *val is yours to free(). */

/* One value, or with `listxattr` the NUL-terminated names one after another. *valLen receives the
 * full length; `size` 0 asks for that alone. A value longer than `size` is not handed out, and the
 * result is still 0: compare *valLen with `size`. A list of `size` bytes is always handed out, with
 * the names that fit. */
VEKT_EXPORT int getxattr_ll(hdfsFS fs, FuseFid* fid, const char* name, char** val, int* valLen,
                            size_t size, bool listxattr);
/* Creates or replaces. */
VEKT_EXPORT int setxattr_ll(hdfsFS fs, FuseFid* fid, const char* name, const char* value,
                            size_t size);
VEKT_EXPORT int removexattr_ll(hdfsFS fs, FuseFid* fid, const char* name);

/* One batch of the directory at `path`, from *cookie on, packed into `buf`, which holds three
 * areas of `bufSize` bytes: a struct stat per entry; per entry a length byte, the name and a NUL;
 * and the u64 cookie of each entry. *numEntries receives the number packed and *cookie that of
 * the last one, from which the next batch goes on. An entry that does not fit waits for the next
 * batch; EINVAL when not even one fits. 0 or -1. */
VEKT_EXPORT int fuseListDirectory(hdfsFS fs, const char* path, int* numEntries, uint64_t* cookie,
                                  char* buf, uint32_t bufSize);

/* ---- Access and space ------------------------------------------------------------------------ */

/* Returns 0 when the server answered, granted or not: *allowedAccess holds the granted R_OK,
 * W_OK and X_OK bits of those asked. -1 otherwise. */
VEKT_EXPORT int access_ll(hdfsFS fs, FuseFid* fid, int mask, bool isDirectory, int* allowedAccess);
/* In bytes: the volume's quota and use, or the cluster's without a quota. 0 or -1. */
VEKT_EXPORT int statfs_ll(hdfsFS fs, FuseFid* f, uint64_t* cap, uint64_t* used);

/* ---- Special entries ---------------------------------------------------------------------------
 * Every directory shows ".dfs_attributes" and ".tier_attributes", which lookup_ll answers without
 * the servers: a new fid at each lookup (container 2047 less the library index, uniquifier
 * 0xC0FFEE) and a regular file with the parent's owner and permissions, fixed times, and the size
 * of the text that the daemon serves for it. The counters behind the inode numbers: */
VEKT_EXPORT extern uint32_t dfs_inum;
VEKT_EXPORT extern uint32_t tier_inum;
/* The next inode number of each kind: 0 to 0xFFFFF, and 0xFFFFF to twice that. */
VEKT_EXPORT uint32_t dfs_get_inum(void);
VEKT_EXPORT uint32_t tier_get_inum(void);
/* The decimal digits of `number`. */
VEKT_EXPORT int special_get_nr_char_in_number(uint64_t number);
/* The size of an entry's text, from the parent's chunk size and compression in *attr. */
VEKT_EXPORT int special_attr_get_size(FuseFileAttr* attr);
/* The attributes of the special entry `childFid` under `pFid`. Returns 0 or the error number. */
VEKT_EXPORT int special_getattr_ll(hdfsFS fs, FuseFid* pFid, FuseFid childFid, FuseFileAttr* attr);
/* A lookup of either name: a new fid into *retFid, and its attributes. 0 or EINVAL. */
VEKT_EXPORT int dfs_attr_lookup_ll(hdfsFS fs, FuseFid* pFid, FuseFid* retFid, FuseFileAttr* attr);
VEKT_EXPORT int tier_attr_lookup_ll(hdfsFS fs, FuseFid* pFid, FuseFid* retFid, FuseFileAttr* attr);

/* ---- Tiering --------------------------------------------------------------------------------- */

/* Runs "offload", "recall", "tierjobabort" or "tierjobstatus" on a regular file; `file` names it
 * in messages and may be null. Returns 0 or the error number, and leaves errno alone. Without a
 * tiering gateway every command is EIO. */
VEKT_EXPORT int tierop_ll(hdfsFS fs, FuseFid* fid, char* file, char* cmd);

/* ---- The daemon's log -------------------------------------------------------------------------
 * One line into the library's trace, under the module of the daemon's source file `file` (its
 * index), once the trace is set up and only when that module's level admits `level` (FATAL 0 to
 * DEBUG 4); before that, to standard error whatever the level. The text is formatted only when it
 * is kept; about 500 characters of it reach the trace. */
VEKT_EXPORT void fuseLogging(int file, uint16_t line, uint8_t level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif /* VEKT_FUSE_H_ */
