// The Java objects that describe files and where their data lies: a file's status, one chunk's
// servers, the attributes of an open file, and compression names. Plain functions for the
// natives, on the caller's thread; none sets the thread's user or writes a result object, and
// none leaves a Java exception pending.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vekt::fs {

class FidMsg;
class Inode;
class VekClient;
struct VekClntFileAttr;

// The status of one entry; `FileStatusClass` is the Java class to build. With `needSlashVekt`
// the path is the client's cluster path followed by `pathname`, else `path` as it is. The
// authority is `auth` unless that is null or empty, then the client's own. Null when the class
// lacks the constructor.
jobject createJNIFileStatus(JNIEnv* env, VekClient* clnt, jstring path,
                            const VekClntFileAttr* fattr, jclass FileStatusClass, jstring sympath,
                            bool needSlashVekt, const char* pathname, const char* auth);

// The short status of a listed entry: its fid, full path, type, times and the cookie after it,
// with the authority chosen as above. Null when the class lacks the constructor.
jobject createJNIFileStatusLite(JNIEnv* env, VekClient* clnt, jstring fullPath,
                                const VekClntFileAttr& fattr, jclass FileStatusClass,
                                const char* auth);

// One chunk: its servers as "host:port" and as hosts, in the order given, its primary server
// `master`, its range and fid. `ports` has an entry for each host name at least; a host without
// one is left out. With `freeHostname` each host name is given back with free() once copied.
jobject createJNIBlockLocation(JNIEnv* env, const std::vector<char*>& hostnames,
                               const std::vector<uint16_t>& ports, const char* master,
                               uint64_t offset, uint64_t len, const FidMsg& p, uint64_t nDiskBlocks,
                               bool freeHostname);

// Fills the Java attributes object of an open file, its file handle `handle` included, and returns
// the file's size. Without the object's fields nothing is filled.
uint64_t GetInodeAttrFieldIDs(JNIEnv* env, jobject iattr, const Inode* inode, jlong handle);

// The name of a compression type, "unknown" for a type without one; null if the string cannot
// be made.
jstring GetCompressionName(JNIEnv* env, uint8_t compressionType);
// 0 with the type of an exact name; -1 for a name that cannot be read (the type untouched) or
// that names no type (the type 0).
int GetCompressionId(JNIEnv* env, jstring compressionName, uint8_t* compressionType);

}  // namespace vekt::fs
