#include "api/jni/table/result_adapter.h"

#include <sys/uio.h>

#include <cassert>
#include <cerrno>
#include <vector>

#include "api/jni/jni_holders.h"
#include "api/jni/table/table_fields.h"
#include "proto/dbserver.pb.h"
#include "table/result/row_fill.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The offsets and ids of a row's family blocks: a row seldom has many, so they are kept on the
// stack unless it does.
class Blocks {
 public:
  explicit Blocks(size_t count)
      : many_(count > kFew ? 2 * count : 0),
        offsets(many_.empty() ? few_ : many_.data()),
        ids(many_.empty() ? few_ + kFew : many_.data() + count) {}
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

 private:
  static constexpr size_t kFew = 16;
  int32_t few_[2 * kFew];
  std::vector<int32_t> many_;

 public:
  int32_t* const offsets;
  int32_t* const ids;
};

}  // namespace

VektJniResult::VektJniResult(JNIEnv* env, jobject resultObj)
    : jniEnv_(env),
      resultFieldsInfo_(resultObj != nullptr ? ResultFieldsInfo::GetInfo(env, resultObj) : nullptr),
      resultObj_(resultObj) {}

VektJniResult::VektJniResult(JNIEnv* env, jobject resultObj, const ResultFieldsInfo* ids)
    : jniEnv_(env),
      resultFieldsInfo_(resultObj != nullptr ? ids : nullptr),
      resultObj_(resultObj) {}

VektJniResult::~VektJniResult() {
  if (resultObj_ != nullptr && owned_) jniEnv_->DeleteLocalRef(resultObj_);
}

void VektJniResult::releaseInternalReference() {
  assert(resultObj_ != nullptr && "resultObj");
  jniEnv_->DeleteLocalRef(resultObj_);
  resultObj_ = nullptr;
}

bool VektJniResult::SetBytes(const char* bytes, size_t size) {
  JNIEnv* const env = jniEnv_;
  const LocalRef<jbyteArray> array(env, env->NewByteArray(static_cast<jsize>(size)), !owned_);
  if (array.get() == nullptr) {
    env->ExceptionClear();
    return false;
  }
  if (size != 0) {
    env->SetByteArrayRegion(array.get(), 0, static_cast<jsize>(size),
                            reinterpret_cast<const jbyte*>(bytes));
  }
  env->SetObjectField(resultObj_, resultFieldsInfo_->FID_RESULTbufBytes, array.get());
  env->SetIntField(resultObj_, resultFieldsInfo_->FID_RESULTbufSize, static_cast<jint>(size));
  return true;
}

bool VektJniResult::SetBlocks(const int32_t* offsets, const int32_t* ids, size_t count) {
  JNIEnv* const env = jniEnv_;
  const LocalRef<jintArray> cfIds(env, env->NewIntArray(static_cast<jsize>(count)), !owned_);
  const LocalRef<jintArray> familyOffsets(
      env, cfIds.get() != nullptr ? env->NewIntArray(static_cast<jsize>(count)) : nullptr, !owned_);
  if (familyOffsets.get() == nullptr) {
    env->ExceptionClear();
    return false;
  }
  if (count != 0) {
    env->SetIntArrayRegion(cfIds.get(), 0, static_cast<jsize>(count), ids);
    env->SetIntArrayRegion(familyOffsets.get(), 0, static_cast<jsize>(count), offsets);
  }
  env->SetObjectField(resultObj_, resultFieldsInfo_->FID_RESULTcfIds, cfIds.get());
  env->SetObjectField(resultObj_, resultFieldsInfo_->FID_RESULTfamilyOffsets, familyOffsets.get());
  return true;
}

int VektJniResult::parseScannedRow(const ScannedRowBytes& srow, bool /*isJson*/) {
  assert(jniEnv_ != nullptr && "jniEnv");
  const uint64_t size = static_cast<uint64_t>(srow.keyLength) + srow.rowLength;
  if (resultFieldsInfo_ == nullptr || !ScannedRowFits(srow) || size > INT32_MAX) {
    VEKT_TRACE(JniCommon, Err, "Scanned row of %lld bytes does not fit its family lengths",
               static_cast<long long>(srow.rowLength));
    return -EINVAL;
  }
  const size_t families = srow.fIds.size();
  Blocks blocks(families);
  uint64_t offset = srow.keyLength;
  for (size_t f = 0; f < families; ++f) {
    blocks.offsets[f] = static_cast<int32_t>(offset);
    offset += static_cast<uint64_t>(srow.fLengths[f]);
  }
  if (!SetBytes(reinterpret_cast<const char*>(srow.data), size)) return ENOMEM;
  jniEnv_->SetIntField(resultObj_, resultFieldsInfo_->FID_RESULTkeyLength,
                       static_cast<jint>(srow.keyLength));
  return SetBlocks(blocks.offsets, srow.fIds.data(), families) ? 0 : ENOMEM;
}

int VektJniResult::extractResult(const char* crowbuf, size_t crowbufLen,
                                 const CompressedRow& crow) {
  assert(jniEnv_ != nullptr && "jniEnv");
  uint64_t size = crow.compressedkeylength();
  for (const FamilyValueIndex& family : crow.families()) size += family.length();
  if (resultFieldsInfo_ == nullptr || !StoredRowFits(crowbufLen, crow) || size > INT32_MAX) {
    VEKT_TRACE(JniCommon, Err, "Stored row does not fit its buffer of %lld bytes",
               static_cast<long long>(crowbufLen));
    return -EINVAL;
  }
  const jint keyLength = static_cast<jint>(crow.compressedkeylength());
  if (crow.isdelete()) {
    if (!SetBytes(crowbuf, static_cast<size_t>(keyLength))) return ENOMEM;
    jniEnv_->SetIntField(resultObj_, resultFieldsInfo_->FID_RESULTkeyLength, keyLength);
    jniEnv_->SetBooleanField(resultObj_, resultFieldsInfo_->FID_RESULTisRowDel, JNI_TRUE);
    return 0;
  }
  Blocks blocks(static_cast<size_t>(crow.families_size()));
  uint64_t offset = crow.compressedkeylength();
  size_t f = 0;
  for (const FamilyValueIndex& family : crow.families()) {
    blocks.offsets[f] = static_cast<int32_t>(offset);
    blocks.ids[f++] = family.id();
    offset += family.length();
  }
  if (!SetBlocks(blocks.offsets, blocks.ids, f)) return -1;
  jniEnv_->SetIntField(resultObj_, resultFieldsInfo_->FID_RESULTkeyLength, keyLength);
  return SetBytes(crowbuf, size) ? 0 : ENOMEM;
}

int VektJniResult::FillGetRow(const iovec& data, const GetResponse_Row& grow) {
  assert(jniEnv_ != nullptr && "jniEnv");
  const char* const bytes = static_cast<const char*>(data.iov_base);
  uint64_t size = 0;
  for (const FamilyValueIndex& family : grow.values()) size += family.length();
  if (resultFieldsInfo_ == nullptr || !GetRowFits(bytes, data.iov_len, grow) || size > INT32_MAX) {
    VEKT_TRACE(JniCommon, Err, "Get reply row at %lld does not fit the %lld bytes of the reply",
               static_cast<long long>(grow.offset()), static_cast<long long>(data.iov_len));
    return -EINVAL;
  }
  Blocks blocks(static_cast<size_t>(grow.values_size()));
  uint64_t offset = 0;
  size_t f = 0;
  for (const FamilyValueIndex& family : grow.values()) {
    blocks.offsets[f] = static_cast<int32_t>(offset);
    blocks.ids[f++] = family.id();
    offset += family.length();
  }
  if (!SetBytes(size != 0 ? bytes + grow.offset() : nullptr, size)) return ENOMEM;
  return SetBlocks(blocks.offsets, blocks.ids, f) ? 0 : ENOMEM;
}

}  // namespace vekt::fs
