/* The C file API of Vekt. Link with -lvektclient.
 *
 * Results. Unless a function says otherwise, it returns -1, or NULL, when it fails and leaves the
 * reason in errno. A null handle and an unusable argument are EINVAL.
 *
 * Paths. A path is absolute, relative to the process's working directory (hdfsSetWorkingDirectory),
 * or a URI: "reduza://host/path" or "reduza:/path". The handle decides the cluster, not the URI's
 * host. A path of 4096 bytes or more, once it is absolute, is ENAMETOOLONG.
 *
 * Threads. Any thread may call any function, and handles may be shared. Each call acts as the user
 * of its handle. A call that needs the cluster blocks: on a hard mount, which is the default, for
 * as long as the cluster is unreachable.
 *
 * Configuration is read from $VEKT_HOME at the first connect.
 */
#ifndef VEKT_HDFS_H_
#define VEKT_HDFS_H_

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

#include "vekt/export.h"
#include "vekt/hdfs_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One user's connection to one cluster. */
typedef struct hdfs_internal* hdfsFS;
/* An open file. */
typedef struct hdfsFile_internal* hdfsFile;

/* ---- Connecting ------------------------------------------------------------------------------ */

/* `host` is "default" for the first cluster of the cluster list, a cluster's name with port 0, or
 * the address of one of its ZIVU nodes. The handle acts as the process's user, or on a secure
 * cluster as the user of its ticket. All such handles of a cluster share its caches. ENOENT if
 * there is no core-site.xml. A null host gives NULL and leaves errno alone. */
VEKT_EXPORT hdfsFS hdfsConnect(const char* host, tPort port);

/* These act as another user if this process may impersonate, and are hdfsConnect if it may not. A
 * uid works only where users are resolved by the cluster. */
VEKT_EXPORT hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* user);
VEKT_EXPORT hdfsFS hdfsConnectAsUid(const char* host, tPort port, uint32_t uid);

/* These make a client, with caches and threads, that no other handle shares, and that the handle's
 * disconnect ends (hdfsDisconnect). */
VEKT_EXPORT hdfsFS hdfsConnectNewInstance(const char* host, tPort port);
VEKT_EXPORT hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* user);

/* Frees the handle. Close its files first: neither the handle nor a file opened through it may be
 * used after this. The shared client of hdfsConnect stays for the process's later connects. The
 * client of a new instance (hdfsConnectNewInstance, or a builder's new instance) ends here, its
 * threads joined and its memory given back, once no file of it is open; a file left open keeps it,
 * and what it holds, until the process ends, so that the file's memory is never freed under it. */
VEKT_EXPORT int hdfsDisconnect(hdfsFS fs);

/* The arguments of a connect, gathered one by one. A builder keeps the caller's pointers and not
 * copies of the texts. Connecting does not free it. */
struct hdfsBuilder;
VEKT_EXPORT struct hdfsBuilder* hdfsNewBuilder(void);
VEKT_EXPORT void hdfsBuilderSetNameNode(struct hdfsBuilder* bld, const char* nn);
VEKT_EXPORT void hdfsBuilderSetNameNodePort(struct hdfsBuilder* bld, tPort port);
VEKT_EXPORT void hdfsBuilderSetForceNewInstance(struct hdfsBuilder* bld);
VEKT_EXPORT hdfsFS hdfsBuilderConnect(struct hdfsBuilder* bld);
VEKT_EXPORT void hdfsFreeBuilder(struct hdfsBuilder* bld);

/* Accepted, and without effect on the connection. The last returns 0 or -ENOMEM. */
VEKT_EXPORT void hdfsBuilderSetUserName(struct hdfsBuilder* bld, const char* userName);
VEKT_EXPORT void hdfsBuilderSetKerbTicketCachePath(struct hdfsBuilder* bld, const char* path);
VEKT_EXPORT int hdfsBuilderConfSetStr(struct hdfsBuilder* bld, const char* key, const char* val);

/* ---- Settings of the process ----------------------------------------------------------------- */

/* Loads the tickets of a ticket file, and watches it from then on. Returns 0 or an error number,
 * and does not use errno. Tickets before a bad line stay loaded. */
VEKT_EXPORT int hdfsSetTicketAndKeyFile(const char* fname);

/* How long a request may take with its retries: 30 to 904 seconds, or 0 for the default. */
VEKT_EXPORT int hdfsSetRpcTimeout(int seconds);

/* The number of threads that send buffered writes; counts only before the first connect. Returns
 * the number set or in force before, else 0. */
VEKT_EXPORT int hdfsSetThreads(int threads);

/* One directory for all handles; at first "/user/" and the user's name. The getter pads `buffer`
 * with zeros and returns it; ERANGE if it is too small. The setter replaces "$USERNAME", and does
 * not ask whether the directory exists. */
VEKT_EXPORT char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize);
VEKT_EXPORT int hdfsSetWorkingDirectory(hdfsFS fs, const char* path);

/* ---- Open files ------------------------------------------------------------------------------ */

/* Of `flags` only the access mode and O_APPEND count. O_WRONLY and O_RDWR create the file and its
 * missing parents, and EMPTY an existing file unless O_APPEND is given, which starts at its end.
 * `blocksize` is the chunk size of a new file: a multiple of 65536, or 0 for the configured or
 * inherited one. `bufferSize` and `replication` are ignored.
 *
 * An open asks a server for the file's size, so it sees whatever another client had written and
 * closed before it, even while this client holds the file open; it also brings that size to the
 * handles of the file that this client keeps open. The end that O_APPEND starts at is the one of
 * this moment: two clients appending at once can write over each other (docs/connecting.md). */
VEKT_EXPORT hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize,
                                  short replication, tSize blocksize);
/* A writable open also stores the size of the container that holds the name, at most INT32_MAX, or
 * 0 if no server told it. `nameSizeInBytes` may be NULL. */
VEKT_EXPORT hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int bufferSize,
                                   short replication, tSize blocksize, tSize* nameSizeInBytes);

/* Sends the buffered writes and frees the file, even if that fails. Check the result: it may be the
 * only report of a write that was lost. */
VEKT_EXPORT int hdfsCloseFile(hdfsFS fs, hdfsFile file);

/* Return the bytes read, fewer than `length` only at the end of the file. hdfsRead goes through
 * the file's cache and moves its position; hdfsPread does neither.
 *
 * The end is the file's length as this client knows it. Another client's append does not show in a
 * handle kept open: it reads to the length known at its open, and no further, until an open of the
 * file by this client (hdfsOpenFile) brings the newer length, which every handle of the file in
 * this client then reads to. */
VEKT_EXPORT tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length);
VEKT_EXPORT tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length);

/* Return `length`. The bytes are copied and sent later, so a failure may show only in a later
 * write, flush or close. hdfsPwrite leaves the position alone.
 *
 * A file ends at most at INT64_MAX / C * C for a chunk size C (INT64_MAX for a file of one chunk),
 * since the servers number chunks below INT64_MAX / C: 2^63 - 2^16 at 64 KiB chunks. A write that
 * would reach past that end returns -1 with EFBIG before any of it is sent, and the file keeps its
 * size. A write that fails for another reason once part of it was sent (a server with no room for a
 * later chunk) may leave that part in the file, which then reads as the new bytes up to where they
 * stopped and as before after them, with a size that may have grown to where they stopped. */
VEKT_EXPORT tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length);
VEKT_EXPORT tSize hdfsPwrite(hdfsFS fs, hdfsFile file, tOffset position, const void* buffer,
                             tSize length);

/* Returns once the servers have everything that was written. */
VEKT_EXPORT int hdfsFlush(hdfsFS fs, hdfsFile file);

/* The position may lie past the end of the file. */
VEKT_EXPORT int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos);
VEKT_EXPORT tOffset hdfsTell(hdfsFS fs, hdfsFile file);

/* The size of the whole file as this client knows it, whatever the position; at most INT32_MAX. */
VEKT_EXPORT int hdfsAvailable(hdfsFS fs, hdfsFile file);

/* Whether it was opened only for that; both are 0 for O_RDWR. */
VEKT_EXPORT int hdfsFileIsOpenForRead(hdfsFile file);
VEKT_EXPORT int hdfsFileIsOpenForWrite(hdfsFile file);

typedef struct hdfsReadStatistics {
  uint64_t totalBytesRead;
  uint64_t totalLocalBytesRead;        /* From a server on this machine, through shared memory. */
  uint64_t totalShortCircuitBytesRead; /* Always 0. */
  uint64_t totalZeroCopyBytesRead;     /* Always 0. */
} hdfsReadStatistics;

/* Stores a record that the caller releases with hdfsFileFreeReadStatistics. */
VEKT_EXPORT int hdfsFileGetReadStatistics(hdfsFile file, struct hdfsReadStatistics** stats);
VEKT_EXPORT int64_t hdfsReadStatisticsGetRemoteBytesRead(const struct hdfsReadStatistics* stats);
VEKT_EXPORT void hdfsFileFreeReadStatistics(struct hdfsReadStatistics* stats);

/* ---- Names ----------------------------------------------------------------------------------- */

/* 0 if the path exists. The first may answer from the caches; the second always asks the servers,
 * and does not follow a link into another cluster. */
VEKT_EXPORT int hdfsExists(hdfsFS fs, const char* path);
VEKT_EXPORT int hdfsExists2(hdfsFS fs, const char* path);

/* Makes a directory and its missing parents; one that exists counts as made. `nameSizeInBytes` is
 * as for hdfsOpenFile2. */
VEKT_EXPORT int hdfsCreateDirectory(hdfsFS fs, const char* path);
VEKT_EXPORT int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes);

/* Without `recursive` a directory must be empty. The root is EINVAL. */
VEKT_EXPORT int hdfsDelete(hdfsFS fs, const char* path, int recursive);

/* Moves into `newPath` if that is a directory. A file there is replaced, but not atomically. Takes
 * no URIs. */
VEKT_EXPORT int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath);

/* Describes a final symbolic link itself. Release the record with hdfsFreeFileInfo(info, 1). */
VEKT_EXPORT hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path);

/* A record for each entry, named by its whole path; release them with hdfsFreeFileInfo. An empty
 * directory gives a result that is not NULL and needs no release. */
VEKT_EXPORT hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries);

/* Sets errno to EINVAL, and frees nothing, for NULL or fewer than one entry. */
VEKT_EXPORT void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries);

/* Always fail with EOPNOTSUPP. Replication is a property of a volume. */
VEKT_EXPORT int hdfsCopy(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
VEKT_EXPORT int hdfsMove(hdfsFS srcFS, const char* src, hdfsFS dstFS, const char* dst);
VEKT_EXPORT int hdfsSetReplication(hdfsFS fs, const char* path, int16_t replication);

/* ---- Attributes ------------------------------------------------------------------------------ */

/* A NULL name, or a time of 0, stays as it is; to change neither is EINVAL. So is an unknown name.
 * Only hdfsChmod follows a final symbolic link. */
VEKT_EXPORT int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group);
VEKT_EXPORT int hdfsChmod(hdfsFS fs, const char* path, short mode);
VEKT_EXPORT int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime);

/* Shortens a regular file. Returns 1 on success. EPERM for a greater length; EBUSY while this
 * client has the file open. */
VEKT_EXPORT int hdfsTruncateFile(hdfsFS fs, const char* path, tOffset newlength);

/* Extended attributes, of a final symbolic link itself. A name begins with "user.", "trusted.",
 * "system.", "security." or "raw."; a value is not empty. The getter returns the value's length,
 * and adds no NUL; with NULL and 0 it only returns the length. ERANGE if the value does not fit. */
VEKT_EXPORT int hdfsSetXattr(hdfsFS fs, const char* path, const char* name, int nameLen,
                             char* value, int valueLen);
VEKT_EXPORT int hdfsGetXattr(hdfsFS fs, const char* path, const char* name, char* val, size_t size);

/* ---- Access control expressions -------------------------------------------------------------- */

/* Who has each kind of access, such as "u:alice | g:staff"; NULL where nothing is said.
 *
 * The three functions below take a path from the cluster's root, neither a URI nor one relative to
 * the working directory, and follow a final symbolic link. A null handle is EBADF. */
typedef struct hdfsFileAces {
  char* readAce;
  char* writeAce;
  char* executeAce;
  char* addChildAce;
  char* deleteChildAce;
  char* lookupAce;
  char* readDirAce;
} hdfsFileAces;

/* A program may change these before its threads use the functions. */
extern VEKT_EXPORT int MAX_SYMLINK_HEIGHT; /* Links followed in a row, 8; then EINVAL. */
extern VEKT_EXPORT int PADDING_BUF_LEN;    /* Bytes after each text in `aceBuf`, 5; at least 1. */

/* Copies the stored expressions into `aceBuf` and points their members at them. Leaves the other
 * members alone, so clear `faces` first. Returns 0, or the error number that it also stores in
 * errno: ERANGE unless each text fits with twice the padding; -1 for an invalid stored one. */
VEKT_EXPORT int hdfsGetAces(hdfsFS fs, const char* path, char* aceBuf, int bufLen,
                            hdfsFileAces* faces);

/* Replaces all expressions, or with `isSet` 0 only those given. `isRecursive` then stores the same
 * result on everything below a directory, and on the targets of links there without descending into
 * them; it stops at the first failure and undoes nothing. Returns 0 or the error number, and stores
 * either in errno. */
VEKT_EXPORT int hdfsSetAces(hdfsFS fs, const char* path, hdfsFileAces* faces, int isSet,
                            int isRecursive);

/* Removes all of the path's expressions. Unlike the two above, returns 0 or -1 with errno. */
VEKT_EXPORT int hdfsDeleteAces(hdfsFS fs, const char* path);

/* ---- Placement and sizes --------------------------------------------------------------------- */

/* For each chunk that the range touches, the names of its servers; both levels end with NULL.
 * EINVAL if the file has no byte at `start`. Release the result with hdfsFreeHosts. */
VEKT_EXPORT char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length);
VEKT_EXPORT void hdfsFreeHosts(char*** blockHosts);

/* 256 MiB; and the chunk size of the path or its nearest existing ancestor below the root. */
VEKT_EXPORT tOffset hdfsGetDefaultBlockSize(hdfsFS fs);
VEKT_EXPORT tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path);

/* The cluster's bytes; or -1, with errno unchanged, if it gives no figure. */
VEKT_EXPORT tOffset hdfsGetCapacity(hdfsFS fs);
VEKT_EXPORT tOffset hdfsGetUsed(hdfsFS fs);

/* The bytes in the container that holds the path's name, at most INT32_MAX; or 0, with errno
 * unchanged, if that cannot be found. */
VEKT_EXPORT tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path);

/* ---- From ids to names. A null handle is EBADF. ---------------------------------------------- */

/* A text that the caller releases with free; or NULL, with errno unchanged, for an unknown id. */
VEKT_EXPORT char* hdfsGetVolumeName(hdfsFS fs, uint32_t volid);

/* A file id is a container, an inode number and a uniquifier; as text, "2049.16.2". `path` needs
 * room for 4097 bytes. These return 0; the positive error number of a failed lookup, with errno
 * unchanged; or -1 with errno for a bad argument. */
VEKT_EXPORT int hdfsGetPathFromFid2(hdfsFS fs, uint32_t c, uint32_t i, uint32_t u, char* path);
VEKT_EXPORT int hdfsGetPathFromFidStr(hdfsFS fs, char* fidStr, char* path);

/* The name of a table's secondary index, by the ids of both. Results are as above. */
VEKT_EXPORT int hdfsGetIndexNameFromFids(hdfsFS fs, uint32_t Tc, uint32_t Ti, uint32_t Tu,
                                         uint32_t Ic, uint32_t Ii, uint32_t Iu, char* name);

/* ---- Served through Java --------------------------------------------------------------------- */

/* This library neither starts nor joins a Java virtual machine, even inside a Java process. So a
 * function of this section that needs one fails with this errno, and says so on standard error. */
#define ERR_INTERNAL 255

/* These need none. A file of this library starts without direct reads. */
VEKT_EXPORT int hdfsFileUsesDirectRead(hdfsFile file);
VEKT_EXPORT void hdfsFileDisableDirectRead(hdfsFile file);
VEKT_EXPORT void hdfsConfStrFree(char* val);

/* Return 0, or the error number that they also store in errno. A key without a value gives a NULL
 * text, and leaves a number as it was. Release the text with hdfsConfStrFree. */
VEKT_EXPORT int hdfsConfGetStr(const char* key, char** val);
VEKT_EXPORT int hdfsConfGetInt(const char* key, int32_t* val);

VEKT_EXPORT int hdfsDisableDomainSocketSecurity(void);

/* Reads from a Java stream straight into `buffer`; 0 at its end. */
VEKT_EXPORT tSize readDirect(hdfsFS fs, hdfsFile file, void* buffer, tSize length);

/* Reads into buffers that a Java stream lends. Neither record is for two threads at once. */
struct hadoopRzOptions;
struct hadoopRzBuffer;

VEKT_EXPORT struct hadoopRzOptions* hadoopRzOptionsAlloc(void);
VEKT_EXPORT int hadoopRzOptionsSetSkipChecksum(struct hadoopRzOptions* opts, int skip);
/* The pool that serves reads which need a copy, as "a/b/Pool"; NULL for none. */
VEKT_EXPORT int hadoopRzOptionsSetByteBufferPool(struct hadoopRzOptions* opts,
                                                 const char* className);
VEKT_EXPORT void hadoopRzOptionsFree(struct hadoopRzOptions* opts);

/* A buffer, empty at the end of the file, to give back with hadoopRzBufferFree on the same file.
 * EPROTONOSUPPORT if the stream cannot lend one. */
VEKT_EXPORT struct hadoopRzBuffer* hadoopReadZero(hdfsFile file, struct hadoopRzOptions* opts,
                                                  int32_t maxLength);
VEKT_EXPORT int32_t hadoopRzBufferLength(const struct hadoopRzBuffer* buffer);
VEKT_EXPORT const void* hadoopRzBufferGet(const struct hadoopRzBuffer* buffer);
VEKT_EXPORT void hadoopRzBufferFree(hdfsFile file, struct hadoopRzBuffer* buffer);

#ifdef __cplusplus
}
#endif

#endif /* VEKT_HDFS_H_ */
