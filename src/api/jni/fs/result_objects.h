// Java objects that several natives build from native results. Each answers null when the object
// cannot be made; no Java exception is left pending.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>

#include "file/inode/inode_ref.h"

namespace vekt::fs {

class Inode;

// The constructor of `signature` on `cls`, looked up once into `cached` under one process-wide
// lock; null (nothing pending) while `cls` is null or lacks it, and then looked for again later.
jmethodID CachedConstructor(JNIEnv* env, jclass cls, std::atomic<jmethodID>& cached,
                            const char* signature);

// The attributes of a file just opened, with its file handle `handle`. `inodeAttrClass` is the
// cached class of the Java object.
jobject createInodeAttr(JNIEnv* env, jclass inodeAttrClass, const Inode* inode, jlong handle);

// The attributes of a file just opened, with a new file handle that then holds the reference of
// `inode`; null, and the reference given back, when either cannot be had.
jobject HandOutInodeAttr(JNIEnv* env, jclass inodeAttrClass, InodeRef inode);

// The capacity and use of a cluster, in bytes; `used` is not above `capacity`.
jobject createJNIFsStatus(JNIEnv* env, uint64_t capacity, uint64_t used);

// The outcome of a tiering operation, as its reply gave it. Either string may be null.
jobject createFileTierStatus(JNIEnv* env, int tierOpStatus, const char* gw, int64_t shaHigh,
                             int64_t shaLow, int64_t uniq, const char* message, int cf, int ff,
                             int tf, int retOpcode);

}  // namespace vekt::fs
