// Java objects that several natives build from native results. Each answers null when the object
// cannot be made; no Java exception is left pending.
#pragma once

#include <jni.h>

#include <cstdint>

namespace vekt::fs {

class Inode;

// The attributes of a file just opened; its handle is the inode's address. `inodeAttrClass` is
// the cached class of the Java object.
jobject createInodeAttr(JNIEnv* env, jclass inodeAttrClass, const Inode* inode);

// The outcome of a tiering operation, as its reply gave it. Either string may be null.
jobject createFileTierStatus(JNIEnv* env, int tierOpStatus, const char* gw, int64_t shaHigh,
                             int64_t shaLow, int64_t uniq, const char* message, int cf, int ff,
                             int tf, int retOpcode);

}  // namespace vekt::fs
