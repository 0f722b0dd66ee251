/*
 * Fills one process-wide set of class references and method ids from two tables, and empties it
 * again when opens fail. An open calls CacheAndRefClass, which counts it as under way, and then
 * reports its end through UnRefClass, ClassesInUse or ClassesLeft, each of which lowers that
 * count. The first success pins the entries, after which neither UnRefClass nor
 * SecurityUnRefClasses drops anything. Fills and drops share one mutex, while readers go through
 * Classes() and the atomic entries without it.
 */
#include "api/jni/runtime/class_cache.h"

#include <mutex>

#include "trace/trace.h"

namespace vekt::fs {
namespace {

constinit JavaClasses g_classes;
std::mutex g_classesMutex;  // Serialises the fills and the emptying.
// Set by the first open that succeeds and never cleared here.
bool g_inUse = false;       // Under the mutex.
int g_opening = 0;          // Opens that filled the cache and have not ended yet; under the mutex.

constexpr const char* kMutableErrClass = "com/vekt/security/JNISecurity$MutableErr";

// What a class that cannot be had does to the open.
enum class Need {
  Required,  // Fails the open.
  Optional,  // Traced, the open goes on.
  Silent,    // Not found is not traced.
};

struct ClassEntry {
  // A pointer to member, so that one loop can fill every entry of g_classes.
  std::atomic<jclass> JavaClasses::*entry;
  const char* name;
  Need need;
  const char* notFound;
  const char* noGlobal;
};

constexpr ClassEntry kClassEntries[] = {
    {&JavaClasses::JNIFileStatusClass, "com/vekt/fs/jni/JNIFileStatus", Need::Required,
     "Could not find JNIFileStatus class", "Could not create global ref for JNIFileStatus Class"},
    {&JavaClasses::vektblockLocationClass, "com/vekt/fs/jni/JNIBlockLocation", Need::Required,
     "Could not find JNIBlockLocation class",
     "Could not create global ref for JNIBlockLocation Class"},
    {&JavaClasses::inodeAttrClass, "com/vekt/fs/jni/InodeAttributes", Need::Required,
     "Could not find InodeAttributes class",
     "Could not create global ref for InodeAttributes Class"},
    {&JavaClasses::stringClass, "java/lang/String", Need::Required, "Could not find String class",
     "Could not create global ref for String Class"},
    {&JavaClasses::fsStatusClass, "com/vekt/fs/jni/JNIFsStatus", Need::Optional,
     "Could not find JNIFsStatus class", "Could not create global ref for JNIFsStatus Class"},
    {&JavaClasses::bytebufferClass, "java/nio/ByteBuffer", Need::Required,
     "Could not find ByteBuffer class", "Could not create global ref for ByteBuffer Class"},
    {&JavaClasses::bufferClass, "java/nio/Buffer", Need::Required, "Could not find Buffer class",
     "Could not create global ref for Buffer Class"},
    {&JavaClasses::fileTierStatusClass, "com/vekt/fs/jni/JNIFileTierStatus", Need::Silent, nullptr,
     "Could not create global ref for JNIFileTierStatus Class"},
};

struct MethodEntry {
  std::atomic<jmethodID> JavaClasses::*entry;
  const char* name;
  const char* signature;
  const char* notFound;
};

// All five are looked up on the ByteBuffer class, so that class must be filled first.
constexpr MethodEntry kMethodEntries[] = {
    {&JavaClasses::bytebufferArrayMethod, "array", "()[B",
     "Could not find java ByteBuffer's array() method."},
    {&JavaClasses::bytebufferIsDirectMethod, "isDirect", "()Z",
     "Could not find java ByteBuffer's isDirect() method."},
    {&JavaClasses::bytebufferArrayOffsetMethod, "arrayOffset", "()I",
     "Could not find java ByteBuffer's arrayOffset() method."},
    {&JavaClasses::bytebufferPositionMethod, "position", "()I",
     "Could not find java ByteBuffer's position() method."},
    {&JavaClasses::bytebufferLimitMethod, "limit", "()I",
     "Could not find java ByteBuffer's limit() method."},
};

// False when the open must fail.
bool Fill(JNIEnv* env, const ClassEntry& c) {
  std::atomic<jclass>& entry = g_classes.*c.entry;
  // An entry left by an earlier open is kept; replacing it would leak its global reference.
  if (entry.load() != nullptr) return true;
  const jclass local = env->FindClass(c.name);
  // The failed lookup's exception is cleared: the open reports its failure through its result.
  if (local == nullptr || env->ExceptionCheck()) {
    env->ExceptionClear();
    if (local != nullptr) env->DeleteLocalRef(local);
    if (c.notFound != nullptr) VEKT_TRACE(JniCommon, Err, "%s", c.notFound);
    // Both kinds let the open go on with a null entry; they differ only in the trace above, which
    // Silent skips by having no text.
    return c.need == Need::Optional || c.need == Need::Silent;
  }
  const auto global = static_cast<jclass>(env->NewGlobalRef(local));
  // The local reference is done with whether or not the global one was made.
  env->DeleteLocalRef(local);
  if (global == nullptr) {
    VEKT_TRACE(JniCommon, Err, "%s", c.noGlobal);
    return c.need == Need::Optional || c.need == Need::Silent;
  }
  // Stored only once the global reference exists, so a reader without the lock sees null or a
  // complete reference.
  entry.store(global);
  return true;
}

void Drop(JNIEnv* env, std::atomic<jclass>& entry) {
  // The exchange empties the entry before the reference is deleted, so a second drop finds null
  // and does nothing.
  if (const jclass global = entry.exchange(nullptr)) env->DeleteGlobalRef(global);
}

// Expects the caller to hold g_classesMutex. Returns 0 when the entry is filled, also by an
// earlier call, else 1 with no exception pending.
int SecurityFill(JNIEnv* env) {
  if (g_classes.mutableErrClass.load() != nullptr) return 0;
  const jclass local = env->FindClass(kMutableErrClass);
  if (local == nullptr) {
    env->ExceptionClear();
    VEKT_TRACE(JniCommon, Err, "Could not find Key class %s", kMutableErrClass);
    return 1;
  }
  const auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Could not get global ref for class %s", kMutableErrClass);
    return 1;
  }
  g_classes.mutableErrClass.store(global);
  return 0;
}

}  // namespace

const JavaClasses& Classes() { return g_classes; }

int CacheAndRefClass(JNIEnv* env) {
  std::lock_guard lock(g_classesMutex);
  // Raised before the first lookup, so an open whose fill fails is counted too and still has to
  // report its end.
  ++g_opening;
  for (const ClassEntry& c : kClassEntries) {
    // Entries filled before the failure stay until an UnRefClass may drop them; a later fill skips
    // them.
    if (!Fill(env, c)) return 1;
  }
  // Not null here: the entry is Required, so the loop above would have returned.
  const jclass bytebuffer = g_classes.bytebufferClass.load();
  for (const MethodEntry& m : kMethodEntries) {
    const jmethodID id = env->GetMethodID(bytebuffer, m.name, m.signature);
    if (id == nullptr) {
      env->ExceptionClear();
      VEKT_TRACE(JniCommon, Err, "%s", m.notFound);
      return 1;
    }
    (g_classes.*m.entry).store(id);
  }
  return SecurityFill(env) != 0 ? 1 : 0;
}

void UnRefClass(JNIEnv* env) {
  std::lock_guard lock(g_classesMutex);
  if (g_opening > 0) --g_opening;
  // With two opens under way the count is 2: the first to fail lowers it to 1 and the entries
  // stay; if the second fails too, it reaches 0 and they are dropped.
  if (g_inUse || g_opening > 0) return;
  for (auto entry : {&JavaClasses::stringClass, &JavaClasses::JNIFileStatusClass,
                     &JavaClasses::vektblockLocationClass, &JavaClasses::inodeAttrClass,
                     &JavaClasses::fsStatusClass, &JavaClasses::bytebufferClass,
                     &JavaClasses::bufferClass, &JavaClasses::fileTierStatusClass}) {
    Drop(env, g_classes.*entry);
  }
  // The method ids are not reset; the next CacheAndRefClass stores them anew before it can return
  // 0.
  Drop(env, g_classes.mutableErrClass);
}

void ClassesInUse() {
  std::lock_guard lock(g_classesMutex);
  if (g_opening > 0) --g_opening;
  g_inUse = true;
}

void ClassesLeft() {
  std::lock_guard lock(g_classesMutex);
  // Lowering the count lets a later failed open, if it is the last one under way, empty the cache.
  if (g_opening > 0) --g_opening;
}

int SecurityCacheAndRefClasses(JNIEnv* env) {
  std::lock_guard lock(g_classesMutex);
  return SecurityFill(env);
}

void SecurityUnRefClasses(JNIEnv* env) {
  std::lock_guard lock(g_classesMutex);
  if (!g_inUse) Drop(env, g_classes.mutableErrClass);
}

}  // namespace vekt::fs
