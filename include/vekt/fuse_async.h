/* The daemon's entry points that never block: each checks its arguments, starts the operation and
 * returns at once; the result comes through `cb(cbArg, err)`, called exactly once.
 *
 * Threads. The operation runs on the dispatch queue of its fid (of the parent for a lookup), and
 * the callback runs on that queue's thread: it must not block, and it may start further
 * operations. A refused argument calls back on the caller's thread before the entry returns.
 * Every pointer passed must stay valid, and the result records untouched, until the callback.
 *
 * Identity. `creds` is a message made by get_client_creds, which any number of operations may
 * share until clear_client_creds; with null `creds` an operation acts for the user of the thread
 * that starts it.
 *
 * Results. What `err` holds differs by entry; each declaration says its own. "-1" and "1" mean
 * that errno, on the thread that calls back, holds the reason.
 *
 * The last argument of each entry is a work area of the daemon's; it is not used.
 *
 * Work areas come from pools that fuseInit creates in asynchronous mode, and from the heap
 * otherwise; the entries work either way.
 */
#ifndef VEKT_FUSE_ASYNC_H_
#define VEKT_FUSE_ASYNC_H_

#include "vekt/fuse.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Credentials ------------------------------------------------------------------------------
 */

/* Makes *outCreds a credentials message for `inCreds`' user, group and address, with the groups
 * that the cluster knows for the user; callback 0. -1 for a handle without a client, else the
 * error of resolving the user; *outCreds is then untouched. */
VEKT_EXPORT void get_client_creds(hdfsFS fs, FuseCreds* inCreds, void** outCreds, CallbackFunc* cb,
                                  void* cbArg, void* gcwa);
/* Frees a message of get_client_creds; null is ignored. Runs at once. */
VEKT_EXPORT void clear_client_creds(hdfsFS fs, void* creds);

/* ---- Lookups and attributes ------------------------------------------------------------------ */

/* As lookup_ll. Callback 0 or the error number. A failed attribute read has written *retFid. */
VEKT_EXPORT void lookup_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFid* retFid,
                                 FuseFileAttr* attr, void* creds, CallbackFunc* cb, void* cbArg,
                                 void* lcwa);
/* As getattr_ll: 0 or -1; with CACHE always 0, and *present tells. */
VEKT_EXPORT void getattr_async_ll(hdfsFS fs, FuseFid* f, FuseFileAttr* attr, int* present,
                                  fetch_loc_t from, void* creds, CallbackFunc* cb, void* cbArg,
                                  void* gattrwa);
/* Only "/": *fid (which chooses the queue) becomes the root's. 0 or the error number. */
VEKT_EXPORT void getattrpath_async_ll(hdfsFS fs, const char* path, FuseFid* fid, FuseFileAttr* attr,
                                      void* creds, CallbackFunc* cb, void* cbArg, void* gwa);
/* As inode_filetype_ll: 0 or -1. */
VEKT_EXPORT void inode_filetype_async_ll(hdfsFS fs, FuseFid* f, int* mode, void* creds,
                                         CallbackFunc* cb, void* cbArg, void* ftwa);
/* As access_ll: 0 or -1. */
VEKT_EXPORT void access_async_ll(hdfsFS fs, FuseFid* fid, int mask, bool isDirectory,
                                 int* allowedAccess, void* creds, CallbackFunc* cb, void* cbArg,
                                 void* acwa);
/* As statfs_ll: 0 or the error number. */
VEKT_EXPORT void statfs_async_ll(hdfsFS fs, FuseFid* f, uint64_t* cap, uint64_t* used, void* creds,
                                 CallbackFunc* cb, void* cbArg, void* swa);
/* The attributes of the special entry `childFid` under `pFid`, from the parent's attributes read
 * under `creds`. 0 or the error number. */
VEKT_EXPORT void special_getattr_async_ll(hdfsFS fs, FuseFid* pFid, FuseFid childFid,
                                          FuseFileAttr* attr, void* creds, CallbackFunc* cb,
                                          void* cbArg, void* wa);

/* ---- Changes -----------------------------------------------------------------------------------
 */

/* As setattr_ll; *outAttr is required. 0, or 1 on failure. */
VEKT_EXPORT void setattr_async_ll(hdfsFS fs, FuseFid* fuseFid, int mask, FuseFileAttr* inAttr,
                                  short replication, FuseFileAttr* outAttr, bool perm, void* creds,
                                  CallbackFunc* cb, void* cbArg, void* sattrwa);
/* After a change made elsewhere. With SATruncateBit it only cuts what this process holds to
 * attr->st_size; with an owner, group or mode bit it flushes and makes cached pages stale; else it
 * only flushes. 0 or the error number. */
VEKT_EXPORT void setattr_async_ll_secondary(hdfsFS fs, FuseFid* cFid, int to_set, struct stat* attr,
                                            void* creds, CallbackFunc* cb, void* cbArg, void* sswa);

/* ---- Names ----------------------------------------------------------------------------------- */

/* As mkdir_ll; *childFid and *attr are required. 0, or 1 on failure. */
VEKT_EXPORT void mkdir_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, int mask, int mode,
                                bool compress, FuseFid* childFid, FuseFileAttr* attr, void* creds,
                                CallbackFunc* cb, void* cbArg, void* mkdirwa);
/* As symlink_ll. -1 for a refused argument, else 0 or the error number (also in errno). */
VEKT_EXPORT void symlink_async_ll(hdfsFS fs, const char* target, FuseFid* parentFid,
                                  const char* linkname, int mask, FuseFid* childFid,
                                  FuseFileAttr* attr, void* creds, CallbackFunc* cb, void* cbArg,
                                  void* slinkwa);
/* As link_ll. 0 or the error number; EXDEV across containers. */
VEKT_EXPORT void link_async_ll(hdfsFS fs, FuseFid* sFuseFid, FuseFid* tFuseFid, const char* name,
                               FuseFileAttr* attr, void* creds, CallbackFunc* cb, void* cbArg,
                               void* linkwa);
/* As create_ll: an existing name is EEXIST only with O_EXCL, and *childFid and *attr (each may be
 * null) then describe it. 0 or the error number, also in errno. */
VEKT_EXPORT void create_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, int flags, mode_t mask,
                                 mode_t mode, uint64_t* nameSizeInBytes, dev_t* dev,
                                 FuseFid* childFid, FuseFileAttr* attr, void* creds,
                                 CallbackFunc* cb, void* cbArg, void* cwa);
/* As rename_ll: a parent removed while open here is ENOENT. 0 or the error number, also in errno.
 */
VEKT_EXPORT void rename_async_ll(hdfsFS fs, FuseFid* srcPFid, const char* srcName, FuseFid* dstPFid,
                                 const char* dstName, void* creds, CallbackFunc* cb, void* cbArg,
                                 void* renamewa);
/* As remove_ll. 0 or the error number; -1 for a refused argument, and with EPERM in errno for a
 * key-value table with `needToCheckKvstoreTable`. A file open here is hidden only for given
 * `creds`. */
VEKT_EXPORT void remove_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, FuseFid* cFid,
                                 bool recursive, bool needToCheckKvstoreTable, void* creds,
                                 CallbackFunc* cb, void* cbArg, void* rmwa);
/* As readdir_ll, but at most resp->numEntries entries (0 for the most): *numEntriesP and *perr
 * (each may be null) are written before the callback, which hears 0 or the error number. */
VEKT_EXPORT void readdir_async_ll(hdfsFS fs, FuseFid* dFid, bool showVols, bool needSlashVekt,
                                  bool showHidden, int* numEntriesP, int* perr, uint64_t offset,
                                  bool needsChildAttrs, char* buf, uint32_t bufsize,
                                  readdir_resp_t* resp, void* creds, CallbackFunc* cb, void* cbArg,
                                  void* rdirwa);
/* As readlink_ll: *target receives a copy that is yours to free(). 0 or the error number. */
VEKT_EXPORT void readlink_async_ll(hdfsFS fs, FuseFid* f, const char** target, void* creds,
                                   CallbackFunc* cb, void* cbArg, void* rlwa);

/* ---- Extended attributes: 0 or the error number, as their twins ------------------------------ */

VEKT_EXPORT void getxattr_async_ll(hdfsFS fs, FuseFid* fid, const char* name, char** val,
                                   int* valLen, size_t size, bool listxattr, void* creds,
                                   CallbackFunc* cb, void* cbArg, void* gxwa);
VEKT_EXPORT void setxattr_async_ll(hdfsFS fs, FuseFid* fid, const char* name, const char* value,
                                   size_t size, void* creds, CallbackFunc* cb, void* cbArg,
                                   void* swa);
VEKT_EXPORT void removexattr_async_ll(hdfsFS fs, FuseFid* fid, const char* name, void* creds,
                                      CallbackFunc* cb, void* cbArg, void* rmxwa);

/* ---- Files ----------------------------------------------------------------------------------- */

/* As open_ll, with the asynchronous read-ahead lock pair (each may be null). *outHFile is set
 * just before the callback: the handle, or NULL on failure. 0 or the error number. */
VEKT_EXPORT void open_async_ll(hdfsFS fs, FuseFid* f, int flags, int mode,
                               FuseAsyncLockCbFunc* lockCb, FuseAsyncUnlockCbFunc* unlockCb,
                               uint64_t racbArg, bool skipOwnerPermCheck, hdfsFile* outHFile,
                               void* creds, CallbackFunc* cb, void* cbArg, void* owa);
/* As read_ll, with the pages to give back with release_pages: the callback hears the bytes, 0 at
 * the end of the file (which also sets *eofp), or a negated errno (also in errno); -1 for a refused
 * argument. */
VEKT_EXPORT void read_async_ll(hdfsFS fs, hdfsFile file, struct iovec* iov, int* outIovCount,
                               uint64_t offset, uint32_t length, bool* eofp, void* pageList,
                               int* pread, int dora, int skip_cache, void* creds, CallbackFunc* cb,
                               void* cbArg, void* rwa);
/* As writev_ll, for one request's worth: at most 129 iovecs (cut at the file's 8 KiB pages) and
 * 1 MiB. The bytes written, or -1 (EINVAL for a refused argument). The iovecs' data must stay
 * until the callback. */
VEKT_EXPORT void writev_async_ll(hdfsFS fs, hdfsFile file, const struct iovec* iov, int iovCount,
                                 uint64_t offset, uint32_t length, void* creds, CallbackFunc* cb,
                                 void* cbArg, void* wwa);
/* Frees the handle whatever happens. 0 or the error number. */
VEKT_EXPORT void closefile_async_ll(hdfsFS fs, hdfsFile file, bool flush, void* creds,
                                    CallbackFunc* cb, void* cbArg, void* clwa);
/* As flush_ll without the disk flush, and flush_ino_ll, as the file's opener and the thread's
 * user. 0, or -1; flush_async_ll with a null handle calls back EINVAL itself. */
VEKT_EXPORT void flush_async_ll(hdfsFS fs, hdfsFile file, CallbackFunc* cb, void* cbArg,
                                void* flwa);
VEKT_EXPORT void flush_ino_async_ll(hdfsFS fs, FuseFid* fuseFid, CallbackFunc* cb, void* cbArg,
                                    void* fiwa);

/* ---- Entries that run their blocking twin on the caller's thread ------------------------------
 * Each returns what its twin returns, ignores `creds`, and never calls back: set the thread's
 * user with fusePopulateUserInfo first. */

VEKT_EXPORT int unlink_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, void* creds,
                                CallbackFunc* cb, void* cbArg, void* wa);
VEKT_EXPORT int make_hidden_async(hdfsFS fs, FuseFid* pFid, const char* name, void* creds,
                                  CallbackFunc* cb, void* cbArg, void* wa);
VEKT_EXPORT int rmdir_async_ll(hdfsFS fs, FuseFid* pFid, const char* name, void* creds,
                               CallbackFunc* cb, void* cbArg, void* wa);
VEKT_EXPORT int get_diskstatus_async(hdfsFS fs, uint64_t* cap, uint64_t* used, void* creds,
                                     CallbackFunc* cb, void* cbArg, void* wa);
VEKT_EXPORT int rename_async_ll_secondary(hdfsFS fs, FuseFid* spFid, FuseFid* dpFid, void* creds,
                                          CallbackFunc* cb, void* cbArg, void* wa);
VEKT_EXPORT int pathwalk_async(hdfsFS fs, const char* name, int resolve_symlink,
                               pathwalk_resp_t* out, void* creds, CallbackFunc* cb, void* cbArg,
                               void* wa);
VEKT_EXPORT int tierop_async_ll(hdfsFS fs, FuseFid* fid, char* file, char* cmd, void* creds,
                                CallbackFunc* cb, void* cbArg, void* wa);
VEKT_EXPORT int fuseAsyncRegister(hdfsFS fs, const char* fusemnt, int posixClientType,
                                  uint64_t* fsId, int* shutdown, bool registerAsNfs,
                                  uint32_t hb_interval, const char* fuse_home, void* creds,
                                  CallbackFunc* cb, void* cbArg, void* wa);
VEKT_EXPORT int fuseAsyncHeartbeat(hdfsFS fs, uint64_t fsId, int* reRegister, bool heartbeatAsNfs,
                                   uint32_t* heartbeatInterval, void* creds, CallbackFunc* cb,
                                   void* cbArg, void* wa);
VEKT_EXPORT int fuseAsyncIsPartOfGroup(hdfsFS fs, uid_t uid, gid_t gid, void* creds,
                                       CallbackFunc* cb, void* cbArg, void* wa);
VEKT_EXPORT void* fuseAsyncGetFid(hdfsFS fs, const char* path, void* creds, CallbackFunc* cb,
                                  void* cbArg, void* wa);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_FUSE_ASYNC_H_ */
