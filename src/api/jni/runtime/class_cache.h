// The Java classes whose objects natives build, held as global references for the process, and
// the ByteBuffer methods that the table natives call. Any thread may read them; the client opens
// fill them.
#pragma once

#include <jni.h>

#include <atomic>

namespace vekt::fs {

struct JavaClasses {
  std::atomic<jclass> JNIFileStatusClass = nullptr;
  std::atomic<jclass> vektblockLocationClass = nullptr;
  std::atomic<jclass> inodeAttrClass = nullptr;
  std::atomic<jclass> stringClass = nullptr;
  std::atomic<jclass> fsStatusClass = nullptr;  // May stay null: the natives that need it fail.
  std::atomic<jclass> bytebufferClass = nullptr;
  std::atomic<jclass> bufferClass = nullptr;
  std::atomic<jclass> fileTierStatusClass = nullptr;  // May stay null, as above.
  std::atomic<jclass> mutableErrClass = nullptr;      // Keeps the error holder's class loaded.
  std::atomic<jmethodID> bytebufferArrayMethod = nullptr;
  std::atomic<jmethodID> bytebufferIsDirectMethod = nullptr;
  std::atomic<jmethodID> bytebufferArrayOffsetMethod = nullptr;
  std::atomic<jmethodID> bytebufferPositionMethod = nullptr;
  std::atomic<jmethodID> bytebufferLimitMethod = nullptr;
};

const JavaClasses& Classes();

// Fills the entries that are still empty and looks the methods up again: 0, or 1 when a class
// that every open needs is missing. No Java exception is left pending.
// Concurrent opens fill under one lock.
int CacheAndRefClass(JNIEnv* env);

// Each open that called CacheAndRefClass ends with exactly one of the three below.
//
// Empties the cache after an open failed, so that the next open fills it again. Once an open has
// succeeded its clients use the entries, and while another open is under way it may yet succeed
// with them, so then the entries stay.
void UnRefClass(JNIEnv* env);

// Records that an open succeeded with the entries it found.
void ClassesInUse();

// Records that an open failed and leaves the entries as they are.
void ClassesLeft();

int SecurityCacheAndRefClasses(JNIEnv* env);
void SecurityUnRefClasses(JNIEnv* env);

}  // namespace vekt::fs
