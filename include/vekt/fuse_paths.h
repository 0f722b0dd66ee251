/* What a daemon that works with paths calls: open files and their reads and writes, and the names
 * of the cluster. Link with -lvektclient.
 *
 * The handle is one that fuseConnectCluster gave (vekt/fuse.h). Paths may carry a file-system URI
 * prefix. Argument errors are EINVAL; a handle without a client gives -1 (or NULL) and leaves
 * errno as it was. Results do not share one convention; each declaration says its own. Where it
 * says "-1", errno holds the reason.
 */
#ifndef VEKT_FUSE_PATHS_H_
#define VEKT_FUSE_PATHS_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "vekt/export.h"
#include "vekt/fuse.h"
#include "vekt/hdfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Open files ------------------------------------------------------------------------------ */

/* Opens or, with `createFile`, creates the file: the access mode of `flags` decides the stream (3
 * is EINVAL). A file that already existed must grant the caller the access asked, before O_TRUNC
 * cuts a regular file of a writable stream. An existing file with O_EXCL is EEXIST. O_APPEND starts
 * a writable stream at the end; O_DIRECT, O_DSYNC and O_SYNC read past the page cache and write at
 * once. A new file gets `mode` as it is. NULL with errno. */
VEKT_EXPORT hdfsFile fuseOpenFile(hdfsFS fs, const char* path, int flags, int mode,
                                  uint8_t createFile);
/* fuseOpenFile creating, with mode & ~umask. */
VEKT_EXPORT hdfsFile fuseCreateFile(hdfsFS fs, const char* path, int flags, mode_t umask,
                                    mode_t mode);
/* Flushes and closes; the handle is gone whatever the result. 0 or -1. */
VEKT_EXPORT int fuseCloseFile(hdfsFS fs, hdfsFile file);

/* Reads up to `length` bytes at `offset` of a readable stream: the bytes, 0 at the end, or -1.
 * With `dora` the stream's read-ahead decides whether the read goes past the page cache, else
 * `skip_cache` does. A length above INT32_MAX is EINVAL; a length of 0 is 0 at once. */
VEKT_EXPORT tSize fuseRead(hdfsFS fs, hdfsFile file, void* buffer, size_t length, off_t offset,
                           int dora, int skip_cache);
/* Writes at `offset` of a writable stream: the bytes, or -1. */
VEKT_EXPORT tSize fuseWrite(hdfsFS fs, hdfsFile file, const void* buffer, size_t length,
                            off_t offset);
/* Sends a writable stream's buffered writes: 0, or the error number, also in errno (EBADF for a
 * stream that can no longer be used). 0 for a stream that is not writable. */
VEKT_EXPORT int fuseFlushBuffers(hdfsFS fs, hdfsFile file);
/* The size that this process knows, with what it has written; all ones with errno. */
VEKT_EXPORT uint64_t fuseGetFileSize(hdfsFS fs, hdfsFile file);
/* Raises the known size to `filesize` if that is larger; `*retSize` is the size afterwards. */
VEKT_EXPORT int fuseSetFileSize(hdfsFS fs, hdfsFile file, uint64_t filesize, uint64_t* retSize);
/* Whether this opener is the one that removes the file if it is unlinked while open. 0 or -1. */
VEKT_EXPORT int fuseSetPrimary(hdfsFS fs, hdfsFile file, uint8_t value);

/* ---- Read-ahead ------------------------------------------------------------------------------ */

/* A stream reads ahead only while it holds one of the process's read-ahead sessions, of which
 * fuseInit's ra_sessions may be out at once. A stream takes one at its open, when it is read-write
 * or a readable file of more than 8 MiB, and gives it back at its close. */

/* Takes a session: false when all are out. */
VEKT_EXPORT bool canReadAhead(void);
/* Gives back one session that canReadAhead gave. */
VEKT_EXPORT void closeRASession(void);
/* Reads the whole pieces of `rasize` bytes from `start` to `end` (included) into the stream's page
 * cache in the background, if the stream reads ahead. EINVAL for a null argument. */
VEKT_EXPORT void fuseReadAhead(hdfsFS fs, hdfsFile file, uint64_t start, uint64_t end,
                               uint32_t rasize);

/* ---- Names and attributes ------------------------------------------------------------------ */

/* The fid of the path, a final symbolic link itself, as an object for the two secondary calls
 * below, which the caller frees unless one of them does. NULL with errno. */
VEKT_EXPORT void* fuseGetFid(hdfsFS fs, const char* path);
/* These return 0 or -1. */
VEKT_EXPORT int fuseCreateDirectory(hdfsFS fs, const char* path, mode_t umask, mode_t mode);
VEKT_EXPORT int fuseChown(hdfsFS fs, const char* path, int uid, int gid);
VEKT_EXPORT int fuseTruncate(hdfsFS fs, const char* path, tOffset newSize);
struct timespec;
/* Sets the modification time to the server's clock; `tv` is not read. */
VEKT_EXPORT int fuseUtimens(hdfsFS fs, const char* path, const struct timespec* tv);
/* A link at `newPath` that reads `oldPath`, with missing parents made with `mask`. */
VEKT_EXPORT int fuseCreateSymlink(hdfsFS fs, const char* oldPath, const char* newPath, int mask);
/* 0 or the error number. */
VEKT_EXPORT int fuseRename(hdfsFS fs, const char* oldPath, const char* newPath);
/* The link's text, cut to fit `buf` with its NUL. 0; -1 for a bad argument; else the error
 * number. */
VEKT_EXPORT int fuseReadLink(hdfsFS fs, const char* path, char* buf, size_t bufsize);
/* A FIFO, socket or device with mode & ~umask. 0; -1 for a bad argument; else the error number,
 * also in errno. */
VEKT_EXPORT int fuseCreateDevice(hdfsFS fs, const char* path, mode_t umask, mode_t mode, dev_t dev);
/* The attributes of the path, a final link itself. 0 or -1. */
VEKT_EXPORT int fuseGetAttr(hdfsFS fs, const char* path, FuseFileAttr* ffa);

/* After a change that went by another road, these make this process forget what it knew. Each
 * returns 0 or -1. `obj` is an object of fuseGetFid, which they free if `free` is set and they
 * succeed. */
/* The file was cut to `filesize`. */
VEKT_EXPORT int fuseTruncateSecondary(hdfsFS fs, const char* path, void* obj, uint64_t filesize,
                                      uint8_t free);
/* The path was unlinked; a file open here stays readable until its last close. */
VEKT_EXPORT int fuseUnlinkSecondary(hdfsFS fs, const char* path, void* obj, uint8_t free);
/* `src` was renamed to `dst`. */
VEKT_EXPORT int fuseRenameSecondary(hdfsFS fs, const char* src, const char* dst);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_FUSE_PATHS_H_ */
