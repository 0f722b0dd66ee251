// Reading rows from Java: each Java get object is the layer's get through VektJniGet, and the
// rows of one call go to the layer together, batched or across tablets. The layer reads each
// get's key, filter and row constraint while it builds its request and fills each result once
// every reply is in, all on the caller's thread. The arenas of a call's replies go to Java in the
// first get's "arenaAddr" as a Java handle (java_handles.h), which FreeArena ends.

#include <jni.h>
#include <sys/uio.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/table/java_key.h"
#include "api/jni/table/result_adapter.h"
#include "api/jni/table/row_constraint.h"
#include "api/jni/table/table_fields.h"
#include "api/jni/table/table_frame.h"
#include "proto/dbfilters.pb.h"
#include "proto/dbserver.pb.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/tablet/tablet_entry.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// The local frames of a call's fills: each row makes up to four references (its result object,
// read again, and three new arrays), which a frame frees every kRows rows, in place of a delete
// each. On the call's thread; it ends before the call's own frame.
class FillFrames {
 public:
  explicit FillFrames(JNIEnv* env) : env_(env) {}
  FillFrames(const FillFrames&) = delete;
  FillFrames& operator=(const FillFrames&) = delete;

  // Room in a frame for the next row's references; false when no frame can be had, and the row
  // deletes its own.
  bool Room() {
    if (rows_ == kRows) {
      frame_.reset();
      rows_ = 0;
    }
    if (!frame_.has_value()) frame_.emplace(env_, 4 * kRows);
    if (!frame_->ok()) {
      frame_.reset();
      return false;
    }
    ++rows_;
    return true;
  }
  // Pops the frame that stands, before a reference that must outlive the fills is made.
  void Close() {
    frame_.reset();
    rows_ = 0;
  }

 private:
  static constexpr jint kRows = 64;

  JNIEnv* const env_;
  std::optional<LocalFrame> frame_;
  jint rows_ = 0;
};

// The local frames that hold a call's gets' references until the layer returns. The virtual
// machine caps the room a frame may ask for (64 Ki references by default), so the gets of a large
// call are spread over frames of kGets each, with one more on top for what the layer borrows
// while it builds its requests; all are popped when the call ends, the last pushed first.
class CallFrames {
 public:
  explicit CallFrames(JNIEnv* env) : env_(env) {}
  CallFrames(const CallFrames&) = delete;
  CallFrames& operator=(const CallFrames&) = delete;
  ~CallFrames() {
    while (!frames_.empty()) frames_.pop_back();
  }

  // Room for the references of get `index` of `n`, `perGet` of them: a new frame at the first of
  // every kGets gets. False when the frame cannot be had.
  [[nodiscard]] bool ForGet(jsize index, jsize n, jint perGet) {
    if (index % kGets != 0) return true;
    const jsize gets = std::min<jsize>(kGets, n - index);
    return Push(perGet * gets + kSpare);
  }
  // Room for `refs` references that the layer holds until it returns, up to a frame's most.
  [[nodiscard]] bool ForLayer(int64_t refs) {
    return Push(static_cast<jint>(std::min<int64_t>(refs, kMostRoom - kSpare)) + kSpare);
  }

 private:
  static constexpr jsize kGets = 16384;
  static constexpr jint kSpare = 32;  // For the few that come and go with each get.
  static constexpr int64_t kMostRoom = 65536;

  bool Push(jint room) {
    auto frame = std::make_unique<LocalFrame>(env_, room);
    if (!frame->ok()) return false;
    frames_.push_back(std::move(frame));
    return true;
  }

  JNIEnv* const env_;
  std::vector<std::unique_ptr<LocalFrame>> frames_;
};

// One Java get object as the layer's get, bound to one object per call. A thread keeps its
// adapters from call to call (PerThreadGets), with the room for their keys, so that a call
// allocates nothing of its own once one as large has run.
class VektJniGet : public JavaReadObject<ApiCommonGet> {
 public:
  VektJniGet() = default;
  VektJniGet(const VektJniGet&) = delete;
  VektJniGet& operator=(const VektJniGet&) = delete;
  ~VektJniGet() override { Unbind(); }

  // Over a get object that ReadObjectFits accepted, whose local reference it takes, with the
  // local reference `result` to its result object, which it takes too, its filter, and the row
  // constraint its call's gets share. Both references belong to the call's local frame, which
  // frees them. The key, the local reference `key` to its byte[] (null for an empty one), which it
  // deletes, is copied now. False when the key's room cannot be had.
  [[nodiscard]] bool Bind(JNIEnv* env, jobject get, const GetFieldsInfo* ids, jobject key,
                          jobject result, std::unique_ptr<FilterMsg> filter,
                          SharedRowConstraint* shared, FillFrames* fills) {
    JavaReadObject::Bind(env, get, ids->FID_GETrowConstraint, ids->FID_GETfilter, std::move(filter),
                         shared);
    ids_ = ids;
    result_ = result;
    fills_ = fills;
    keyLent_ = false;
    const LocalRef<jbyteArray> array(env, static_cast<jbyteArray>(key));
    return CopyJavaBytes(env, array.get(), &keyBytes_);
  }
  // Lets go of the references it holds, which the call's frame frees; once the layer has given
  // back all it borrowed.
  void Unbind() {
    result_ = nullptr;
    obj_ = nullptr;
  }

  // A row constraint's reference is held past the fills that may follow, so no fills' frame may
  // stand when it is made.
  ApiCommonRowConstraint* getRowConstraint() override {
    fills_->Close();
    return JavaReadObject::getRowConstraint();
  }
  // The layer asks for the arenas only to take them over (it then sets 0): the handle ends here,
  // so that a FreeArena of it from Java finds nothing to free.
  Arena* getAllocator() override {
    assert(jniEnv_ != nullptr && "jniEnv");
    return TakeJavaHandle<Arena>(jniEnv_->GetLongField(obj_, ids_->FID_GETarenaAddr),
                                 JavaHandleKind::kArena);
  }
  void setAllocator(uint64_t allocator) override {
    assert(jniEnv_ != nullptr && "jniEnv");
    jlong handle = 0;
    if (allocator != 0) {
      auto* arenas = reinterpret_cast<Arena*>(static_cast<uintptr_t>(allocator));
      handle = AddJavaHandle(arenas, JavaHandleKind::kArena);
      // Java never reads the arenas (the rows are copied out): without a handle they go now.
      if (handle == 0) apiCommonFreeArenas(arenas);
    }
    jniEnv_->SetLongField(obj_, ids_->FID_GETarenaAddr, handle);
  }
  // The key copied at the binding; a second ask while the first is out gets a copy of its own,
  // or null without room for it, which fails the call.
  StringRef* getKey() override {
    if (keyLent_) return new (std::nothrow) StringRef(keyBytes_.data(), keyBytes_.size());
    keyLent_ = true;
    key_ = StringRef(keyBytes_.data(), keyBytes_.size());
    return &key_;
  }
  void releaseKey(StringRef* key) override {
    if (key == &key_) {
      keyLent_ = false;
    } else {
      delete key;
    }
  }
  int32_t setResult(const iovec* iov, const GetResponse_Row& grow, bool isJson,
                    uint64_t /*schemaVn*/, Arena* /*arena*/) override {
    assert(jniEnv_ != nullptr && "jniEnv");
    JNIEnv* const env = jniEnv_;
    // The result object read when the get was taken in, whose reference is the frame's, the
    // first time; a get filled again reads it again, and that reference goes with the fill.
    jobject taken = std::exchange(result_, nullptr);
    const bool framed = fills_->Room();
    VektJniResult result(env,
                         taken != nullptr ? taken : env->GetObjectField(obj_, ids_->FID_GETresult));
    if (framed) result.LeaveToFrame();
    if (!isJson && env->GetBooleanField(obj_, ids_->FID_GETisEncoded) == JNI_TRUE) {
      VEKT_TRACE(JniCommon, Err, "Byte buffer cannot be encoded in Java layer for binary tables.");
      return EINVAL;
    }
    return result.FillGetRow(*iov, grow);
  }
  void* getEnv() override { return jniEnv_; }

 private:
  const GetFieldsInfo* ids_ = nullptr;
  jobject result_ = nullptr;
  FillFrames* fills_ = nullptr;
  std::string keyBytes_;  // The key's bytes and a NUL; its room outlives the binding.
  StringRef key_;
  bool keyLent_ = false;
};

// The adapters and the list of one call of GetRPC, kept by each thread: up to kMostKept of them,
// so that a thread that once read a huge batch does not hold its room for good. A call made while
// the thread's own are in use (no Java code runs inside GetRPC, so none is expected) gets its
// own.
class PerThreadGets {
 public:
  PerThreadGets() {
    thread_local Kept kept;
    kept_ = kept.inUse ? &own_ : &kept;
    kept_->inUse = true;
  }
  PerThreadGets(const PerThreadGets&) = delete;
  PerThreadGets& operator=(const PerThreadGets&) = delete;
  // Unbinds every adapter bound, from the last to the first.
  ~PerThreadGets() {
    for (size_t i = bound_; i > 0; --i) kept_->gets[i - 1]->Unbind();
    kept_->rows.clear();
    if (kept_->gets.size() > kMostKept) {
      kept_->gets.resize(kMostKept);
      kept_->gets.shrink_to_fit();
      kept_->rows.shrink_to_fit();
    }
    kept_->inUse = false;
  }

  // The next adapter, unbound.
  VektJniGet& Next() {
    if (bound_ == kept_->gets.size()) kept_->gets.push_back(std::make_unique<VektJniGet>());
    return *kept_->gets[bound_];
  }
  // The adapter Next gave is bound and joins the list.
  void Bound() { kept_->rows.push_back(kept_->gets[bound_++].get()); }
  const std::vector<ApiCommonGet*>& rows() const { return kept_->rows; }
  VektJniGet* first() const { return bound_ != 0 ? kept_->gets.front().get() : nullptr; }
  void Reserve(size_t n) {
    kept_->gets.reserve(n);
    kept_->rows.reserve(n);
  }

 private:
  static constexpr size_t kMostKept = 4096;

  struct Kept {
    std::vector<std::unique_ptr<VektJniGet>> gets;
    std::vector<ApiCommonGet*> rows;
    bool inUse = false;
  };

  Kept own_;
  Kept* kept_;
  size_t bound_ = 0;
};

const TableFrame kGetFrame = {
    .badHandleLine = "JNI GetRPC, Invalid Inode %llu.%llu.%llu",
    .badHandleCode = -EINVAL,
    .flushFailedCode = EIO,
    .exitLine = "-- Exit JNI GetRPC -- table %s, error = %lld",
};

int GetRows(JNIEnv* env, jlong clntPtr, jlong filePtr, jobjectArray getArray, jboolean shouldFlush,
            jboolean doMultiGet, jobject userInfo) {
  // The gets' and their results' references live until the call ends, and go with its frames,
  // which end last.
  CallFrames frames(env);
  SharedRowConstraint shared(env);  // Outlives the gets' binding.
  FillFrames fills(env);
  PerThreadGets gets;
  const int err = RunOnTable(
      kGetFrame, env, clntPtr, filePtr, userInfo,
      [&](VekClient&, Inode& inode, OpTable& table) -> int {
        const jsize n = getArray != nullptr ? env->GetArrayLength(getArray) : 0;
        if (n == 0) {
          VEKT_TRACE(JniCommon, Err, "No rows specified in the get request");
          return -EINVAL;
        }
        VEKT_TRACE(JniCommon, Debug, "-- Enter JNI GetRPC -- table %s, numRows = %lld",
                   inode.name().c_str(), static_cast<long long>(n));
        const auto noRoom = [n] {
          VEKT_TRACE(JniCommon, Err, "No room for the references of %lld gets",
                     static_cast<long long>(n));
          return ENOMEM;
        };
        gets.Reserve(static_cast<size_t>(n));
        // The array's class vouches for its elements once, when it can.
        const GetFieldsInfo* const allIds = GetFieldsInfo::GetInfoForElements(env, getArray);
        for (jsize i = 0; i < n; ++i) {
          // Two references per get (its object and its result's) are held until the layer
          // returns.
          if (!frames.ForGet(i, n, 2)) return noRoom();
          jobject get = env->GetObjectArrayElement(getArray, i);
          if (get == nullptr) {
            const FidNumbers fid = NumbersOf(inode);
            VEKT_TRACE(JniCommon, Err,
                       "Mismatch in number of rows in a get request received for table %s fid "
                       "%llu.%llu.%llu",
                       inode.name().c_str(), fid.cid, fid.cinum, fid.uniq);
            break;
          }
          const GetFieldsInfo* ids = allIds != nullptr ? allIds : GetFieldsInfo::GetInfo(env, get);
          std::unique_ptr<FilterMsg> filter;
          jobject key = nullptr;
          jobject result = nullptr;
          // Its key and result present, its row constraint fitting its arrays, its filter parsing.
          if (ids == nullptr ||
              !ReadObjectFits(env, get, ids->FID_GETkey, ids->FID_GETresult,
                              "A get without a key or a result object", ids->FID_GETrowConstraint,
                              ids->FID_GETfilter, &filter, &shared, &result, &key)) {
            env->DeleteLocalRef(get);
            return -EINVAL;
          }
          // Bound even when the key's room fails, so that the references go with the others.
          const bool bound =
              gets.Next().Bind(env, get, ids, key, result, std::move(filter), &shared, &fills);
          gets.Bound();
          if (!bound) return ENOMEM;
        }
        const std::vector<ApiCommonGet*>& rows = gets.rows();
        if (rows.empty()) return -EINVAL;
        // The multi-tablet get holds each get's row constraint until it returns, unless it is
        // the one the call shares.
        if (doMultiGet && !frames.ForLayer(static_cast<int64_t>(rows.size()))) return noRoom();
        return doMultiGet ? apiCommonMultiTabletGet(rows, shouldFlush, table, nullptr)
                          : apiCommonGet(rows, shouldFlush, table, nullptr,
                                         /*isChangelog=*/false, /*vektGetsFreeMem=*/true);
      },
      [&](int64_t ms, Inode& inode) {
        const FidNumbers fid = NumbersOf(inode);
        VekClient& client = *ClientOf(clntPtr);
        TabletEntry tablet;
        VektJniGet* first = gets.first();
        StringRef* key = first != nullptr ? first->getKey() : nullptr;
        if (key != nullptr &&
            client.TableStateOf(inode).GetTabletEntry(key->view(), &tablet) == 0) {
          VEKT_TRACE(JniCommon, Err,
                     "Get() operation for table %s with fid %llu.%llu.%llu tablet "
                     "%llu.%llu.%llu took %lld ms",
                     inode.name().c_str(), fid.cid, fid.cinum, fid.uniq,
                     static_cast<unsigned long long>(tablet.fid().cid),
                     static_cast<unsigned long long>(tablet.fid().cinum),
                     static_cast<unsigned long long>(tablet.fid().uniq),
                     static_cast<long long>(ms));
        } else {
          VEKT_TRACE(
              JniCommon, Err, "Get() operation for table %s with fid %llu.%llu.%llu took %lld ms",
              inode.name().c_str(), fid.cid, fid.cinum, fid.uniq, static_cast<long long>(ms));
        }
        if (key != nullptr) first->releaseKey(key);
      });
  return err;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_GetRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jobjectArray getArray, jboolean shouldFlush,
    jboolean doMultiGet, jobject userInfo) {
  return kEntry.Run(
      [&] { return GetRows(env, clntPtr, filePtr, getArray, shouldFlush, doMultiGet, userInfo); });
}

}  // extern "C"
