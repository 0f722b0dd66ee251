// Waiting from Java until a table's secondary indexes have caught up with its writes: the key
// ranges written are cut at tablet boundaries into per-tablet trackers, which the client's tracker
// thread has checked at growing intervals; Java polls the owner of those trackers, a
// VektJniIndexSyncStateTracker held by a handle of the process's table of Java handles, and
// releases it. A tracker that finds its tablet moved or split asks the owner, on a flusher thread,
// to track its range again.

#include <jni.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "table/putbuf/sync_tracker.h"
#include "table/putbuf/sync_trackers.h"
#include "table/request/api_common.h"
#include "table/tablet/row_key.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// The trackers of one wait. Thread-safe: Java polls and releases it while checks on flusher
// threads track ranges again.
class VektJniIndexSyncStateTracker final : public ApiCommonIndexSyncStateTracker {
 public:
  VektJniIndexSyncStateTracker(IndexSyncTrackers& trackers, TableState& table, int64_t maxPutTs)
      : trackers_(trackers), table_(table), maxPutTs_(maxPutTs) {}
  VektJniIndexSyncStateTracker(const VektJniIndexSyncStateTracker&) = delete;
  VektJniIndexSyncStateTracker& operator=(const VektJniIndexSyncStateTracker&) = delete;
  ~VektJniIndexSyncStateTracker() { Release(); }

  // Tracks [starts[i], ends[i]) for each i, adjacent ranges of one tablet by one tracker, then
  // queues them all. 0, or a tablet lookup's error with nothing tracked.
  int Init(std::vector<std::pair<std::string, std::string>> ranges) {
    for (auto& [start, end] : ranges) {
      if (const int err = AddNewKeyRange(std::move(start), std::move(end), true, nullptr)) {
        // Never queued, so none is checked or waited for.
        while (head_ != nullptr) delete std::exchange(head_, head_->activeNext);
        tail_ = nullptr;
        return err;
      }
    }
    // Nobody else sees the trackers before they are queued.
    for (TabletSyncStateTracker* t = head_; t != nullptr; t = t->activeNext) {
      trackers_.EnqueueTabletSyncStateTracker(t, true);
    }
    return 0;
  }

  void reenqueueKeyRange(TabletSyncStateTracker* tracker) override {
    {
      std::lock_guard lock(mtx_);
      if (released_) return;
      ++retracking_;
    }
    std::vector<TabletSyncStateTracker*> made;
    (void)AddNewKeyRange(tracker->startKey(), tracker->endKey(), false, &made);
    for (TabletSyncStateTracker* t : made) trackers_.EnqueueTabletSyncStateTracker(t, false);
    std::lock_guard lock(mtx_);
    if (--retracking_ == 0) retracked_.notify_all();
  }

  // Synced when every tracker still meant to be checked is done; the least wait of those that
  // are not. A tracker replaced after its tablet moved or split counts no more. The first other
  // failure of a check is the result.
  int Check(bool* synced, int64_t* waitMs) {
    std::lock_guard lock(mtx_);
    *synced = true;
    *waitMs = std::numeric_limits<int64_t>::max();
    for (TabletSyncStateTracker* t = head_; t != nullptr; t = t->activeNext) {
      const int err = t->err();
      const bool replaced = err == ESTALE || err == ERANGE;
      if (err != 0 && !replaced) return err;
      if (replaced && t->IsAborted()) continue;
      if (!t->IsDone()) {
        *synced = false;
        const int64_t wait = t->EstimatedWaitMs();
        if (wait < *waitMs) *waitMs = wait;
      }
    }
    return 0;
  }

  // Stops every tracker and frees it. Re-tracks from then on are dropped, and one under way is
  // waited out first; the trackers are aborted outside the lock that a re-track takes.
  void Release() {
    TabletSyncStateTracker* list = nullptr;
    {
      std::unique_lock lock(mtx_);
      released_ = true;
      retracked_.wait(lock, [&] { return retracking_ == 0; });
      list = head_;
      head_ = tail_ = nullptr;
    }
    while (list != nullptr) {
      TabletSyncStateTracker* next = list->activeNext;
      list->Abort();
      delete list;
      list = next;
    }
  }

 private:
  // Cuts [start, end) at the tablets' ends into trackers, an empty end meaning the table's end.
  // During Init the last tracker is extended when the next range falls into its tablet. With
  // `made`, the new trackers are also put there. 0 or a lookup's error; the trackers made before
  // it stay.
  int AddNewKeyRange(std::string start, std::string end, bool isInit,
                     std::vector<TabletSyncStateTracker*>* made) {
    for (;;) {
      TabletEntry tablet;
      if (const int err = table_.GetTabletEntry(start, &tablet)) return err;
      const std::string& tabletEnd = tablet.endKey();
      const bool more = !tabletEnd.empty() && (end.empty() || CompareKeys(tabletEnd, end) < 0);
      std::string trackerEnd = more ? tabletEnd : end;
      std::string next = more ? tabletEnd : std::string();
      if (isInit && tail_ != nullptr && tail_->tabletEntry().fid() == tablet.fid()) {
        auto* extended = new TabletSyncStateTracker(trackers_, table_, this, tail_->startKey(),
                                                    std::move(trackerEnd), tablet, maxPutTs_);
        // Only Init extends, before anything is queued: the old one was never checked.
        Replace(extended);
      } else {
        auto* tracker = new TabletSyncStateTracker(trackers_, table_, this, std::move(start),
                                                   std::move(trackerEnd), tablet, maxPutTs_);
        std::lock_guard lock(mtx_);
        if (released_ && !isInit) {
          delete tracker;
          return 0;
        }
        (tail_ != nullptr ? tail_->activeNext : head_) = tracker;
        tail_ = tracker;
        if (made != nullptr) made->push_back(tracker);
      }
      if (!more) return 0;
      start = std::move(next);
    }
  }

  // Puts `tracker` in the last one's place; during Init only.
  void Replace(TabletSyncStateTracker* tracker) {
    std::lock_guard lock(mtx_);
    TabletSyncStateTracker** slot = &head_;
    while (*slot != tail_) slot = &(*slot)->activeNext;
    delete tail_;
    *slot = tracker;
    tail_ = tracker;
  }

  IndexSyncTrackers& trackers_;
  TableState& table_;
  const int64_t maxPutTs_;
  std::mutex mtx_;
  std::condition_variable retracked_;
  // Guarded by mtx_.
  TabletSyncStateTracker* head_ = nullptr;
  TabletSyncStateTracker* tail_ = nullptr;
  bool released_ = false;
  int retracking_ = 0;
};

VektJniIndexSyncStateTracker* TrackerOf(jlong handle) {
  return handle > 0 ? FindJavaHandle<VektJniIndexSyncStateTracker>(
                          handle, JavaHandleKind::kIndexSyncTracker)
                    : nullptr;
}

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
  if (clntPtr <= 0 || filePtr <= 0 || jstartKeys == nullptr || jendKeys == nullptr ||
      !UsableTable(clntPtr, filePtr)) {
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
      trackers, client.TableStateOf(*InodeOf(filePtr)), maxTs);
  if (const int err = owner->Init(std::move(ranges)); err != 0) return err;
  const jlong handle = AddJavaHandle(owner.get(), JavaHandleKind::kIndexSyncTracker);
  if (handle == 0) return ENOMEM;
  (void)owner.release();
  env->SetLongField(jTracker, ids->JFID_jniPtr, handle);
  return 0;
}

int Check(JNIEnv* env, jobject jTracker, jlong jniP) {
  VektJniIndexSyncStateTracker* owner = TrackerOf(jniP);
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
  VektJniIndexSyncStateTracker* owner = TrackerOf(jniP);
  if (owner == nullptr) return 0;
  RemoveJavaHandle(jniP);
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
    if (!UsableTable(clntPtr, filePtr)) return JNI_FALSE;
    return ClientOf(clntPtr)->TableStateOf(*InodeOf(filePtr)).hasSecondaryIndex() ? JNI_TRUE
                                                                                  : JNI_FALSE;
  });
}

}  // extern "C"
