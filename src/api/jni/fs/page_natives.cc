// The natives of com.vekt.fs.jni.Page, which lend a page of memory to Java as a direct buffer
// and take it back.
//
// Java says where it wants the page from and later where it came from and whether it was for
// read-ahead, but a page goes back as it was lent, whatever Java says: a heap page on the
// segment's free list would be named to the local file server by an offset outside the segment.
// Only pages that these natives lent are taken back; another buffer, or one given back twice, is
// refused.

#include <jni.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_map>

#include "api/common/entry.h"
#include "api/jni/fs/page_fields.h"
#include "api/jni/runtime/id_cache.h"
#include "file/data/page.h"
#include "file/data/regular_pages.h"
#include "file/data/shmem.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

struct PageIds {
  PageFieldIds ids{};
  explicit PageIds(IdLookup& l) {
    l.Class("GetPageFieldIDs: Unable to obtain the Page class");
    l.Field("isCompressed", "Z", "GetPageFieldIDs: Unable to obtain the isCompressed field");
    ids.FID_bbuf = l.Field("bbuf", "Ljava/nio/ByteBuffer;",
                           "GetPageFieldIDs: Unable to obtain the bbuf field");
    ids.FID_validStart =
        l.Field("validStart", "I", "GetPageFieldIDs: Unable to obtain the validStart field");
    ids.FID_validLen =
        l.Field("validLen", "I", "GetPageFieldIDs: Unable to obtain the validLen field");
    ids.FID_pageId = l.Field("pageId", "J", "GetPageFieldIDs: Unable to obtain the pageId field");
  }
};

IdCache<PageIds> g_pageIds;

// The pages that Java holds now.
class LentPages {
 public:
  void Lend(void* page, bool forReadAhead) {
    std::lock_guard lock(mutex_);
    pages_.emplace(page, forReadAhead);
  }
  // False for a page that is not lent. `forReadAhead` receives how it was.
  bool TakeBack(void* page, bool* forReadAhead) {
    std::lock_guard lock(mutex_);
    const auto found = pages_.find(page);
    if (found == pages_.end()) return false;
    *forReadAhead = found->second;
    pages_.erase(found);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<void*, bool> pages_;  // Whether the page counts as read-ahead.
};

LentPages& Lent() {
  static LentPages* lent = new LentPages;  // Pages may come back while the process ends.
  return *lent;
}

// Null when no page can be had. `fromShm` tells which pool gave it.
uint8_t* TakePage(bool inShm, bool forReadAhead, bool* fromShm) {
  uint8_t* page = nullptr;
  if (inShm) page = forReadAhead ? shmem().AllocRAPage() : shmem().AllocPage();
  *fromShm = page != nullptr;
  if (page != nullptr) return page;
  try {
    return AllocOnePage();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void GiveBack(void* page, bool forReadAhead) {
  if (shmem().Contains(page, BlockSize)) {
    forReadAhead ? shmem().FreeRAPage(page) : shmem().FreePage(page);
  } else {
    FreeOnePage(page);
  }
}

jboolean AllocateByteBuf(JNIEnv* env, jobject page, jint size, jboolean inShm,
                         jboolean allocateForRA) {
  const PageFieldIds* ids = GetPageFieldIDs(env, page);
  if (ids == nullptr) return JNI_FALSE;
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI allocateByteBuf -- %lld",
             static_cast<long long>(size));
  if (size < 0 || size > static_cast<jint>(BlockSize)) {
    VEKT_TRACE(JniCommon, Err, "allocateByteBuf: size %d does not fit a page", size);
    return JNI_FALSE;
  }
  if (jobject held = env->GetObjectField(page, ids->FID_bbuf)) {
    env->DeleteLocalRef(held);
    return JNI_FALSE;
  }
  bool fromShm = false;
  uint8_t* memory = TakePage(inShm == JNI_TRUE, allocateForRA == JNI_TRUE, &fromShm);
  if (memory == nullptr) {
    VEKT_TRACE(JniCommon, Err, "allocateByteBuf: no page could be had");
    return JNI_FALSE;
  }
  jobject buffer = env->NewDirectByteBuffer(memory, size);
  if (buffer == nullptr) {
    env->ExceptionClear();
    GiveBack(memory, fromShm && allocateForRA == JNI_TRUE);
    VEKT_TRACE(JniCommon, Err, "allocateByteBuf: no direct buffer could be made");
    return JNI_FALSE;
  }
  Lent().Lend(memory, fromShm && allocateForRA == JNI_TRUE);
  env->SetObjectField(page, ids->FID_bbuf, buffer);
  env->DeleteLocalRef(buffer);
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI allocateByteBuf -- %lld",
             static_cast<long long>(size));
  return fromShm ? JNI_TRUE : JNI_FALSE;
}

jint ReleaseMemory(JNIEnv* env, jobject bbuf) {
  VEKT_TRACE(JniCommon, Debug, " -- Enter JNI releaseMemory -- ");
  if (bbuf != nullptr) {
    void* page = env->GetDirectBufferAddress(bbuf);
    bool forReadAhead = false;
    if (page != nullptr && Lent().TakeBack(page, &forReadAhead)) {
      GiveBack(page, forReadAhead);
    } else {
      VEKT_TRACE(JniCommon, Err, "releaseMemory: the buffer is not a page that Java holds");
    }
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit JNI releaseMemory -- ");
  return 0;
}

}  // namespace

const PageFieldIds* GetPageFieldIDs(JNIEnv* env, jobject page) {
  const PageIds* cached = g_pageIds.Get(env, page);
  return cached != nullptr ? &cached->ids : nullptr;
}

std::span<uint8_t> DirectBuffer(JNIEnv* env, jobject buffer) {
  if (buffer == nullptr) return {};
  void* address = env->GetDirectBufferAddress(buffer);
  const jlong capacity = env->GetDirectBufferCapacity(buffer);
  if (address == nullptr || capacity < 0) return {};
  return {static_cast<uint8_t*>(address), static_cast<size_t>(capacity)};
}

}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_vekt_fs_jni_Page_allocateByteBuf(JNIEnv* env, jobject page,
                                                                     jint size, jboolean inShm,
                                                                     jboolean allocateForRA) {
  return kEntry.Run([&] { return AllocateByteBuf(env, page, size, inShm, allocateForRA); });
}

// The flags are not trusted: the page goes back as it was lent.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_Page_releaseMemory(JNIEnv* env, jobject, jobject bbuf,
                                                               jboolean /*inShm*/,
                                                               jboolean /*allocatedForRA*/) {
  return kEntry.Run([&] { return ReleaseMemory(env, bbuf); });
}

// Pages are not kept compressed.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_Page_decompress(JNIEnv*, jobject) { return -ENOSYS; }

}  // extern "C"
