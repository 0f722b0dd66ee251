// Waiting from Java until a table's secondary indexes have caught up with its writes: the key
// ranges written are cut at tablet boundaries into per-tablet trackers, which the client's tracker
// thread has checked at growing intervals; Java polls the owner of those trackers, a
// VektJniIndexSyncStateTracker held by a handle of the process's table of Java handles, and
// releases it. A tracker that finds its tablet moved or split asks the owner, on a flusher thread,
// to track its range again.

#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/table/index_sync_owner.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "table/putbuf/sync_trackers.h"
#include "table/tablet/table_state.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// The tracker of a handle above 0, kept for the native's use: a release on another thread
// meanwhile waits until the native is done with it.
class TrackerInUse : public JavaHandleUse<VektJniIndexSyncStateTracker> {
 public:
  explicit TrackerInUse(jlong handle)
      : JavaHandleUse(handle > 0 ? handle : 0, JavaHandleKind::kIndexSyncTracker) {}
};

// A key array element's bytes; false for a null element.
bool KeyAt(JNIEnv* env, jobjectArray keys, jsize i, std::string* key) {
  const LocalRef<jbyteArray> array(env,
                                   static_cast<jbyteArray>(env->GetObjectArrayElement(keys, i)));
  if (array.get() == nullptr) return false;
  key->resize(static_cast<size_t>(env->GetArrayLength(array.get())));
  env->GetByteArrayRegion(array.get(), 0, static_cast<jsize>(key->size()),
                          reinterpret_cast<jbyte*>(key->data()));
  return true;
}

int Create(JNIEnv* env, jlong clntPtr, jlong filePtr, jobject jTracker, jobjectArray jstartKeys,
           jobjectArray jendKeys, jlong maxTs) {
  const TableInUse held(clntPtr, filePtr);
  if (clntPtr <= 0 || filePtr <= 0 || jstartKeys == nullptr || jendKeys == nullptr ||
      !held.usable()) {
    return 1;
  }
  const jsize n = env->GetArrayLength(jstartKeys);
  if (n != env->GetArrayLength(jendKeys)) return 1;
  const IndexSyncStateTrackerFieldsInfo* ids =
      IndexSyncStateTrackerFieldsInfo::GetInfo(env, jTracker);
  if (ids == nullptr) return 1;
  std::vector<std::pair<std::string, std::string>> ranges(static_cast<size_t>(n));
  for (jsize i = 0; i < n; ++i) {
    auto& [start, end] = ranges[static_cast<size_t>(i)];
    if (!KeyAt(env, jstartKeys, i, &start) || !KeyAt(env, jendKeys, i, &end)) return 1;
  }
  VekClient& client = *ClientOf(clntPtr);
  IndexSyncTrackers& trackers = client.indexSyncTrackers();
  if (const int err = trackers.StartPeriodicIndexSyncStateTracker(); err != 0) return err;
  auto owner = std::make_unique<VektJniIndexSyncStateTracker>(
      trackers, client.TableStateOf(held.inode()), maxTs);
  if (const int err = owner->Init(std::move(ranges)); err != 0) return err;
  const jlong handle = AddJavaHandle(owner.get(), JavaHandleKind::kIndexSyncTracker);
  if (handle == 0) return ENOMEM;
  (void)owner.release();
  env->SetLongField(jTracker, ids->JFID_jniPtr, handle);
  return 0;
}

int Check(JNIEnv* env, jobject jTracker, jlong jniP) {
  const TrackerInUse use(jniP);
  VektJniIndexSyncStateTracker* owner = use.get();
  const IndexSyncStateTrackerFieldsInfo* ids =
      IndexSyncStateTrackerFieldsInfo::GetInfo(env, jTracker);
  if (owner == nullptr || ids == nullptr) return EINVAL;
  bool synced = false;
  int64_t waitMs = 0;
  if (const int err = owner->Check(&synced, &waitMs); err != 0) return err;
  env->SetBooleanField(jTracker, ids->JFID_haveIndexesSynced, synced ? JNI_TRUE : JNI_FALSE);
  env->SetLongField(jTracker, ids->JFID_estimatedWaitMs, waitMs);
  return 0;
}

int Release(jlong jniP) {
  // Of two releases of one tracker, only one frees it.
  auto* owner = jniP > 0 ? TakeJavaHandle<VektJniIndexSyncStateTracker>(
                               jniP, JavaHandleKind::kIndexSyncTracker)
                         : nullptr;
  if (owner == nullptr) return 0;
  delete owner;
  return 0;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_CreateJNISyncStateTracker(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobject jTracker, jobjectArray jstartKeys,
    jobjectArray jendKeys, jlong maxTs) {
  return kEntry.Run(
      [&] { return Create(env, clntPtr, filePtr, jTracker, jstartKeys, jendKeys, maxTs); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_CheckIndexSyncState(JNIEnv* env, jclass,
                                                                               jobject jTracker,
                                                                               jlong jniP) {
  return kEntry.Run([&] { return Check(env, jTracker, jniP); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_ReleaseJNISyncStateTracker(JNIEnv*,
                                                                                      jclass,
                                                                                      jlong jniP) {
  return kEntry.Run([&] { return Release(jniP); });
}

JNIEXPORT jboolean JNICALL Java_com_vekt_fs_jni_VektTableTools_HasSecondaryIndex(JNIEnv*, jclass,
                                                                                 jlong clntPtr,
                                                                                 jlong filePtr) {
  return kEntry.Run([&]() -> jboolean {
    const TableInUse held(clntPtr, filePtr);
    if (!held.usable()) return JNI_FALSE;
    return ClientOf(clntPtr)->TableStateOf(held.inode()).hasSecondaryIndex() ? JNI_TRUE : JNI_FALSE;
  });
}

}  // extern "C"
