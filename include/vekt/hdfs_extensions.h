// The part of the file API that has C++ linkage, for the platform's own daemons and tools. The
// conventions are those of hdfs.h.
#pragma once

#include <cstdint>

#include "vekt/export.h"
#include "vekt/hdfs.h"

namespace vekt::fs {
class FileACEs;
class VekClient;
}  // namespace vekt::fs

// Handles.

// A FUSE handle never changes the calling thread's user: its daemon does that for each request.
enum hdfsHandleType { C_CLIENT = 0, FUSE = 1 };

// What every connect does. `user` may be null and `uid` -1; to give both fails.
VEKT_EXPORT hdfsFS GetFileSystem(const char* host, uint16_t port, const char* user, uint32_t uid,
                                 bool newInstance);
// A C_CLIENT handle, which on success takes over one of the client's counted connections.
VEKT_EXPORT hdfsFS GetFSFromClient(vekt::fs::VekClient* client, const char* user, uint32_t uid);
VEKT_EXPORT void SetFSHandleType(hdfsFS fs, hdfsHandleType type);

// The handle's client, after making its user the calling thread's.
VEKT_EXPORT vekt::fs::VekClient* GetVekClntFromFS(hdfsFS fs);
// The handle's client, and no more.
VEKT_EXPORT int GetVekClntFromFs(hdfsFS fs, vekt::fs::VekClient** client);

// Files.

// What an open with these flags must be granted: 1 to read, 4 to write.
VEKT_EXPORT int getVektAccessBits(int flags);
// hdfsOpenFile2; `mode` is ignored.
VEKT_EXPORT hdfsFile hdfsOpenFileInternal(hdfsFS fs, const char* path, int flags, int bufferSize,
                                          short replication, tSize blocksize,
                                          tSize* nameSizeInBytes, int mode);
// No umask is applied to `mode`.
VEKT_EXPORT int hdfsCreateDirectoryInternal(hdfsFS fs, const char* path, tSize* nameSizeInBytes,
                                            int mode);
VEKT_EXPORT int hdfsExistsCommon(hdfsFS fs, const char* path, bool skipCache);
// An id of -1, or a time of 0, stays as it is.
VEKT_EXPORT int hdfsChown2(hdfsFS fs, const char* path, int uid, int gid);
VEKT_EXPORT int hdfsUtimeMillis(hdfsFS fs, const char* path, uint64_t mtime, uint64_t atime);
// Takes no URIs.
VEKT_EXPORT int hdfsCreateHardlink(hdfsFS fs, const char* oldPath, const char* newPath);

// For the host-statistics service. A null handle is EBADF.

// Asks the cluster for its ZIVU nodes again. Returns 0 even if that fails.
VEKT_EXPORT int updateZivuInfo(hdfsFS fs);
// When the file of unreachable ZIVU nodes last changed, in epoch seconds; 0 without one.
VEKT_EXPORT int zivuInfoFileModTime(hdfsFS fs);
VEKT_EXPORT void markAsHostStats(hdfsFS fs);

// Access control expressions. But for delAce, a failure returns its error number besides storing
// it in errno.

// The length of the longest text.
VEKT_EXPORT void updateMaxLen(const char* aceStr, int* maxLen);
VEKT_EXPORT int maxLenSetAces(hdfsFileAces* faces);
// From the caller's texts to the stored form, and back. `facesIn` is left empty on failure.
VEKT_EXPORT int fillSetAces(vekt::fs::FileACEs* facesIn, hdfsFileAces* faces);
VEKT_EXPORT int fillGetAces(vekt::fs::FileACEs& faces, char* aceBuf, int bufLen,
                            hdfsFileAces* hfaces);

// These act as the calling thread's user. `symLinkHeight` counts the links followed so far.
VEKT_EXPORT int getAces(vekt::fs::VekClient* clnt, const char* path, char* aceBuf, int bufLen,
                        hdfsFileAces* faces, int symLinkHeight);
// Stores `face` as it is, whatever `isSet`, `hintAcePath`, `noinherit` and `preserveModeBits` say.
VEKT_EXPORT int setAce(vekt::fs::VekClient* clnt, char* path, vekt::fs::FileACEs& face, int isSet,
                       int isRecursive, char* hintAcePath, bool noinherit, bool preserveModeBits,
                       int symLinkHeight);
VEKT_EXPORT int delAce(vekt::fs::VekClient* clnt, const char* path, int symLinkHeight);
