/*
 * Presents one Java put to the native table layer. Its fields are read on demand, its cells or
 * encoded buffers are written family by family into an encoder or an append request, and the
 * timestamp, status and appended values are written back. Key copies, cell adapters and buffers
 * are kept by the put until a release call or its destructor. Local references belong to the
 * thread that made them, so the encoding of a row drops those it kept when it ends, and a put that
 * moves to another thread must first be held by a global reference.
 */
#include "api/jni/table/put_adapter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "api/jni/byte_buffer_view.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/id_cache.h"
#include "api/jni/table/java_key.h"
#include "api/jni/table/table_fields.h"
#include "base/string_ref.h"
#include "cluster/settings/java_upcall.h"
#include "format/rowcol/encoder.h"
#include "format/rowcol/row_meta.h"
#include "proto/dbserver.pb.h"
#include "table/putbuf/family_delete.h"
#include "table/request/put_row.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The completion a Java put is told of.
struct PutMethods {
  jmethodID done;
  explicit PutMethods(IdLookup& l)
      : done(l.Method("done", "()V",
                      "PutFieldsInfo: Unable to obtain the done method of VektPut")) {}
};

}  // namespace

// The put's two parallel arrays, checked once when built: the count is not negative, both arrays
// are at least that long, and the counts in use are not negative. id() and cells() check nothing,
// so ok() comes first and `f` stays below count(). The elements are declared after their arrays'
// references and so are released before them.
class VektJniPut::Families {
 public:
  Families(JNIEnv* env, jobject put, const PutFieldsInfo* ids)
      : count_(env->GetIntField(put, ids->FID_PUTnumFamilies)),
        idArray_(env, static_cast<jintArray>(env->GetObjectField(put, ids->FID_PUTfamilies))),
        cellArray_(env,
                   static_cast<jintArray>(env->GetObjectField(put, ids->FID_PUTcellsPerFamily))),
        ids_(env, idArray_.get(), JNI_ABORT),
        cells_(env, cellArray_.get(), JNI_ABORT) {
    // A negative count becomes 0 here, so that the cast cannot turn it into a huge size; its own
    // test below still refuses it. A count of 3 with three ids and two cell counts is refused,
    // while longer arrays pass and their surplus is ignored.
    const auto wanted = static_cast<size_t>(std::max(count_, 0));
    ok_ = count_ >= 0 && (count_ == 0 || (ids_.size() >= wanted && cells_.size() >= wanted));
    // Only the entries in use are looked at. A negative one would make the sum in CountedCells too
    // small.
    for (int f = 0; ok_ && f < count_; ++f) ok_ = cells_.data()[f] >= 0;
    if (!ok_) {
      VEKT_TRACE(JniCommon, Err, "A put of %lld families with %lld ids and %lld cell counts",
                 count_, ids_.size(), cells_.size());
    }
  }

  bool ok() const { return ok_; }
  int count() const { return count_; }
  int id(int f) const { return ids_.data()[f]; }
  int cells(int f) const { return cells_.data()[f]; }

 private:
  const jint count_;
  const LocalRef<jintArray> idArray_;
  const LocalRef<jintArray> cellArray_;
  const IntElements ids_;
  const IntElements cells_;
  bool ok_ = false;
};

// The document form of a put: one buffer a family, with its position and limit in parallel arrays
// that are fetched only when there are buffers. The entries are filled one at a time by
// getEncodedBuffer. It holds local references, so it has to be destroyed on the thread that built
// it.
class VektJniPut::EncodedBuffers {
 public:
  EncodedBuffers(JNIEnv* env, jobject put, const PutFieldsInfo* ids)
      : buffers_(env, static_cast<jobjectArray>(env->GetObjectField(put, ids->FID_PUTencBuffers))),
        count_(buffers_.get() != nullptr ? env->GetArrayLength(buffers_.get()) : 0),
        positionArray_(env, count_ > 0 ? static_cast<jintArray>(
                                             env->GetObjectField(put, ids->FID_PUTencPositions))
                                       : nullptr),
        limitArray_(env, count_ > 0 ? static_cast<jintArray>(
                                          env->GetObjectField(put, ids->FID_PUTencLimits))
                                    : nullptr),
        positions_(env, positionArray_.get(), JNI_ABORT),
        limits_(env, limitArray_.get(), JNI_ABORT),
        entries_(static_cast<size_t>(count_)) {}

  jsize count() const { return count_; }
  jobjectArray buffers() const { return buffers_.get(); }
  // Whether every buffer has a position and a limit.
  bool bounded() const {
    const auto wanted = static_cast<size_t>(count_);
    return positions_.size() >= wanted && limits_.size() >= wanted;
  }
  // A negative Java int turns into a large number: -1 becomes 4294967295, which is not below any
  // limit, so getEncodedBuffer gives no bytes for it.
  uint32_t position(jsize index) const { return static_cast<uint32_t>(positions_.data()[index]); }
  uint32_t limit(jsize index) const { return static_cast<uint32_t>(limits_.data()[index]); }

  // What a buffer gave: its bytes, read in place from a direct buffer or copied out of a heap one.
  struct Entry {
    bool fetched = false;
    std::string_view bytes;
    ByteBufferView view;
  };
  Entry& entry(jsize index) { return entries_[static_cast<size_t>(index)]; }

 private:
  const LocalRef<jobjectArray> buffers_;  // holds every buffer, and so a direct one's memory
  const jsize count_;
  const LocalRef<jintArray> positionArray_;
  const LocalRef<jintArray> limitArray_;
  const IntElements positions_;
  const IntElements limits_;
  std::vector<Entry> entries_;  // sized once: a view's bytes may lie within the view
};

// `type_` is read only when the field ids are known. The field accessors use `ids_` unchecked, so
// a put whose ids were not found must not be asked for its fields.
VektJniPut::VektJniPut(JNIEnv* env, jobject putObj, const PutFieldsInfo* ids)
    : env_(env),
      putObj_(putObj),
      ids_(ids != nullptr && putObj != nullptr ? ids : PutFieldsInfo::GetInfo(env, putObj)) {
  if (ids_ != nullptr) type_ = static_cast<uint8_t>(env->GetByteField(putObj, ids_->FID_PUTtype));
}

// The put's own reference goes last. Every delete uses `env_`, so local references that are still
// held require the destructor to run on the thread of that environment.
VektJniPut::~VektJniPut() {
  ReleaseJavaKey(key_);
  ReleaseJavaKey(tableUuid_);
  releaseAllKeyValues();
  releaseAllEncBufObjs();
  if (putObj_ != nullptr) releaseInternalReference();
}

// The null array is what makes LoadCells fetch it again, so a put whose cells were released can
// still be read or encoded anew.
void VektJniPut::DropCellArray() {
  if (keyvalArray_ != nullptr) env_->DeleteLocalRef(keyvalArray_);
  keyvalArray_ = nullptr;
  totalKeyValues_ = 0;
}

// -1 stands for a missing key as well as for one longer than `room`; nothing is copied in part. A
// key of exactly `room` bytes fits, and no NUL is added.
int64_t VektJniPut::copyKey(char* buffer, size_t room) {
  const LocalRef<jbyteArray> key(
      env_, static_cast<jbyteArray>(env_->GetObjectField(putObj_, ids_->FID_PUTkey)));
  if (key.get() == nullptr) return -1;
  const jsize size = env_->GetArrayLength(key.get());
  if (static_cast<size_t>(size) > room) return -1;
  env_->GetByteArrayRegion(key.get(), 0, size, reinterpret_cast<jbyte*>(buffer));
  return size;
}

// Asks for the reference only, without copying: an empty key counts as present.
bool VektJniPut::HasKey() {
  const LocalRef<jobject> key(env_, env_->GetObjectField(putObj_, ids_->FID_PUTkey));
  return key.get() != nullptr;
}

// Adds up the per-family counts in 64 bits, as two counts near 2147483647 would overflow an int.
// Arrays that Families refuses give -1, which is below any number of values a reply can hold.
int64_t VektJniPut::CountedCells() {
  const Families families(env_, putObj_, ids_);
  if (!families.ok()) return -1;
  int64_t cells = 0;
  for (int f = 0; f < families.count(); ++f) cells += families.cells(f);
  return cells;
}

// The put keeps this copy, bytes included, and frees it in its destructor. When Java has no uuid
// the result is a default StringRef, not null.
StringRef* VektJniPut::getTableUuid() {
  if (tableUuid_ == nullptr) {
    tableUuid_ = new StringRef();
    getTableUuid(tableUuid_);
  }
  return tableUuid_;
}

// With a null field or a failed copy `*uuid` stays as it was. On success it takes over the copied
// bytes and only the StringRef shell is deleted, so the bytes are then the caller's to free.
void VektJniPut::getTableUuid(StringRef* uuid) {
  const LocalRef<jobject> array(env_, env_->GetObjectField(putObj_, ids_->FID_PUTtableUuid));
  if (array.get() == nullptr) return;
  StringRef* copy = CopyJavaKey(env_, putObj_, ids_->FID_PUTtableUuid);
  if (copy == nullptr) return;
  *uuid = *copy;
  delete copy;
}

void VektJniPut::setTimeStamp(int64_t ts) {
  env_->SetLongField(putObj_, ids_->FID_PUTrowTimeStamp, ts);
}

int64_t VektJniPut::getTimeStamp() {
  return env_->GetLongField(putObj_, ids_->FID_PUTrowTimeStamp);
}

int VektJniPut::getNumCells() { return env_->GetIntField(putObj_, ids_->FID_PUTnumCells); }

int VektJniPut::getNumFamilies() { return env_->GetIntField(putObj_, ids_->FID_PUTnumFamilies); }

// With a 16-byte key, a total of 0 gives 16 and a total of 3000000000 gives 2147483647. Asking for
// the size copies the key into the put's cache when it is not there yet.
int VektJniPut::getRowSize() {
  const jlong bytes = env_->GetLongField(putObj_, ids_->FID_PUTrowTotalBytes);
  // A row is never smaller than its key: the put buffers send nothing for a buffer of no bytes.
  const StringRef* key = getKey();
  const auto least = static_cast<jlong>(key != nullptr ? key->size() : 0);
  return static_cast<int>(std::clamp<jlong>(std::max(bytes, least), 0, INT32_MAX));
}

// The bytes pass to the caller here too, but a failed copy resets `*k` to a default StringRef,
// where the uuid form leaves its argument alone.
void VektJniPut::getKey(StringRef* k) {
  StringRef* copy = CopyJavaKey(env_, putObj_, ids_->FID_PUTkey);
  *k = copy != nullptr ? *copy : StringRef();
  delete copy;
}

// The pointer stays the put's and ends with releaseKey or the destructor. A failed copy is not
// remembered, so the next ask tries again.
StringRef* VektJniPut::getKey() {
  if (key_ == nullptr) key_ = CopyJavaKey(env_, putObj_, ids_->FID_PUTkey);
  return key_;
}

void VektJniPut::releaseKey() {
  ReleaseJavaKey(key_);
  key_ = nullptr;
}

// Fetches the cell array once and gives each cell an empty adapter slot. The field ids are looked
// up for the array as a whole, which spares each cell a lookup of its own. A null array leaves the
// total at 0, so that CellAt refuses every index.
void VektJniPut::LoadCells() {
  if (keyvalArray_ != nullptr) return;
  keyvalArray_ = static_cast<jobjectArray>(env_->GetObjectField(putObj_, ids_->FID_PUTkeyvals));
  totalKeyValues_ = keyvalArray_ != nullptr ? env_->GetArrayLength(keyvalArray_) : 0;
  keyValues_.assign(static_cast<size_t>(totalKeyValues_), nullptr);
  cellIds_ = KVFieldsInfo::GetInfoForElements(env_, keyvalArray_);
}

// The result is a new local reference that the caller must hand on; getKeyValue and EncodeCells
// give it to a cell adapter. Null means that the family counts promise a cell which the array does
// not hold, or holds as null.
jobject VektJniPut::CellAt(int index) {
  LoadCells();
  jobject element = index >= 0 && index < totalKeyValues_
                        ? env_->GetObjectArrayElement(keyvalArray_, index)
                        : nullptr;
  if (element == nullptr) {
    VEKT_TRACE(JniCommon, Err, "Mismatch in number of key values received index = %lld", index);
  }
  return element;
}

// Returns the adapter already kept for the index, or makes and keeps one. The put owns it, so the
// pointer ends with releaseKeyValue or releaseAllKeyValues.
ApiCommonKeyValue* VektJniPut::getKeyValue(int index) {
  if (keyvalArray_ != nullptr && index >= 0 && index < totalKeyValues_ &&
      keyValues_[static_cast<size_t>(index)] != nullptr) {
    return keyValues_[static_cast<size_t>(index)];
  }
  jobject element = CellAt(index);
  if (element == nullptr) return nullptr;
  // Taken only after CellAt, whose LoadCells may give `keyValues_` a new size and so move its
  // slots.
  VektJniKeyValue*& slot = keyValues_[static_cast<size_t>(index)];
  auto* kv = new VektJniKeyValue(this, element, cellIds_);
  if (!kv->ok()) {
    // This also deletes the element's local reference, which the adapter took over.
    delete kv;
    return nullptr;
  }
  slot = kv;
  return kv;
}

// A cell goes as soon as it is released, also when the row's result is wanted: the reply's values
// find their cells again by position, so that however many cells a row has, at most one holds a
// reference at a time.
void VektJniPut::releaseKeyValue(ApiCommonKeyValue* kv) {
  if (kv == nullptr) return;
  // Only a pointer found among the kept adapters is deleted. Its slot returns to null, so that a
  // later getKeyValue for the index builds a new adapter.
  const auto found = std::find(keyValues_.begin(), keyValues_.end(), kv);
  if (found == keyValues_.end()) return;
  delete *found;
  *found = nullptr;
}

void VektJniPut::releaseAllKeyValues() {
  while (!keyValues_.empty()) {
    // Slots released earlier are null, and deleting null does nothing.
    delete keyValues_.back();
    keyValues_.pop_back();
  }
  // The array goes with its cells, so that its reference is deleted by the thread that made it.
  DropCellArray();
}

// Writes one family's cells from `*position` on and moves it past each cell written, as all
// families share one flat array: counts of 2, 0 and 3 make the families start at 0, 2 and 2. On a
// failed cell `*position` stays at that cell.
int VektJniPut::EncodeCells(int family, int cells, int* position, RowColEncoder* enc,
                            DBTimeRange* timeRange) {
  // The cells' array outlives the frames below.
  LoadCells();
  // A cell's two references (its object and its serialized bytes) go with a local frame of a few
  // dozen cells, whatever the row's size, in place of two deletes a cell. Without a frame, each
  // cell deletes its own. No adapter is kept: a cell is written once.
  constexpr int kCellsAFrame = 64;
  std::optional<LocalFrame> frame;
  for (int k = 0; k < cells; ++k) {
    // Taken for k = 0, 64, 128 and so on: the frame before is popped with its cells' references,
    // and a new one is pushed with room for 2 * 64 + 8 = 136.
    if (k % kCellsAFrame == 0) {
      frame.reset();
      frame.emplace(env_, 2 * kCellsAFrame + 8);
    }
    jobject element = CellAt(*position);
    if (element == nullptr) return EINVAL;
    // The adapter lives for one turn of the loop, so it is gone before its frame is popped. All
    // cells copy into the same scratch string, whose room is reused.
    VektJniKeyValue kv(this, element, cellIds_, &cellScratch_);
    // Said before the read, because ReadSlices passes the mark on to the reference it makes.
    if (frame->ok()) kv.LeaveToFrame();
    if (!kv.ok()) return EINVAL;
    if (const int err = kv.readKeyValue(*position, enc, timeRange, type_); err != 0) {
      VEKT_TRACE(JniCommon, Err, "read key values failed @ %lld : %lld cellpos %lld err %lld",
                 family, k, *position, err);
      return err;
    }
    ++*position;
  }
  return FinishCells(*enc);
}

void VektJniPut::releaseAllEncBufObjs() { encoded_.reset(); }

// The caller has three outcomes to tell apart: an error, 0 with bytes, and 0 with no bytes, which
// means that the family is to be skipped. A fetched entry is handed out again without asking Java,
// and its bytes last until releaseAllEncBufObjs.
int VektJniPut::getEncodedBuffer(int index, std::string_view* bytes) {
  *bytes = {};
  if (encoded_ == nullptr) encoded_ = std::make_unique<EncodedBuffers>(env_, putObj_, ids_);
  EncodedBuffers& encoded = *encoded_;
  if (index >= encoded.count()) {
    VEKT_TRACE(JniCommon, Err, "Invalid index - %lld, limit=%lld", index, encoded.count());
    return 0;
  }
  if (!encoded.bounded()) {
    VEKT_TRACE(JniCommon, Err, "A document put of %lld buffers without a position and a limit each",
               encoded.count());
    return EINVAL;
  }
  EncodedBuffers::Entry& entry = encoded.entry(index);
  if (!entry.fetched) {
    const LocalRef<jobject> buffer(env_, env_->GetObjectArrayElement(encoded.buffers(), index));
    // A null buffer is no error: it stands for the delete of the family, which is written as a
    // document of its own.
    if (buffer.get() == nullptr) {
      VEKT_TRACE(JniCommon, Debug, "del @ fam idx %d\n", index);
      entry.bytes = FamilyDeleteDocument();
      if (entry.bytes.empty()) return EINVAL;
      entry.fetched = true;
      *bytes = entry.bytes;
      return 0;
    }
    const uint32_t pos = encoded.position(index);
    const uint32_t lim = encoded.limit(index);
    // Left unfetched: a later ask tries again.
    if (pos >= lim) {
      VEKT_TRACE(JniCommon, Err, "Buf @ %lld, limit=%lld should be > than position=%lld", index,
                 lim, pos);
      return 0;
    }
    if (entry.view.Read(env_, buffer.get(), pos, lim) != 0) return EINVAL;
    // A direct buffer is traced but still used. Its bytes are read in place, which holds as long
    // as EncodedBuffers keeps the array that refers to it.
    if (entry.view.direct()) VEKT_TRACE(JniCommon, Err, "JNI expects buffer to be nonDirectBuffer");
    entry.bytes = entry.view.bytes();
    entry.fetched = true;
  }
  VEKT_TRACE(JniCommon, Debug, "encoded buffer capacity=%d @ fam idx %d\n", entry.bytes.size(),
             index);
  *bytes = entry.bytes;
  return 0;
}

// Copies a family's document whole and records how far `*counter` moved: from 100 to 164 is a
// length of 64, and `*start` becomes 164 for the next family. A family without bytes gets no
// entry. The bookkeeping is done after a failed copy too, whose error then ends encodeRow's loop.
int VektJniPut::EncodeDocumentFamily(int family, int id, CompressedRow* crow, RowColEncoder* enc,
                                     size_t* start, const size_t* counter) {
  std::string_view bytes;
  if (const int err = getEncodedBuffer(family, &bytes); err != 0) return err;
  if (bytes.empty()) return 0;
  FamilyValueIndex* index = crow->add_families();
  index->set_id(id);
  const int err = enc->CopyEncodedBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  index->set_length(static_cast<uint32_t>(*counter - *start));
  *start = *counter;
  enc->Reset();
  return err;
}

// `*counter` is the running total of encoded bytes, and a family's length is its growth: from a
// start of 10, totals of 40 and then 52 give lengths 30 and 12. The families are recorded in
// `crow` when it is given, else in `brow`, so one of the two must be set.
int VektJniPut::encodeRow(CompressedRow* crow, BulkLoadRow* brow, RowColEncoder* rowEncoder,
                          size_t start, size_t* counter, bool isJson) {
  int err = 0;
  {
    const Families families(env_, putObj_, ids_);
    if (!families.ok()) err = EINVAL;
    // A document row is recorded only in a put request's row.
    if (isJson && crow == nullptr) err = EINVAL;
    int position = 0;
    for (int f = 0; err == 0 && f < families.count(); ++f) {
      if (isJson) {
        err = EncodeDocumentFamily(f, families.id(f), crow, rowEncoder, &start, counter);
        continue;
      }
      const int cells = families.cells(f);
      if (cells == 0) continue;
      VEKT_TRACE(JniCommon, Debug, "encodeRow cf_id=%lld cells=%lld typ=%lld", f, cells, type_);
      FamilyValueIndex* index = nullptr;
      BulkLoadRow::FamilyInfo* info = nullptr;
      if (crow != nullptr) {
        index = crow->add_families();
        index->set_id(families.id(f));
      } else {
        // Tested before `famInfos` is indexed, as one family more would be written past its end.
        // nFam is not reset here, so entries that `brow` already holds count as well.
        if (brow->nFam >= BulkLoadRow::kMaxFamilies) {
          VEKT_TRACE(JniCommon, Err, "A bulk-load row holds %lld families at most",
                     BulkLoadRow::kMaxFamilies);
          err = E2BIG;
          break;
        }
        info = &brow->famInfos[brow->nFam++];
        info->id = families.id(f);
        // The slot needs a fresh range, since the cells only widen what they find. Rows for a put
        // request collect no time range.
        info->timeRange = DBTimeRange();
      }
      rowEncoder->Reset();
      err = EncodeCells(f, cells, &position, rowEncoder,
                        info != nullptr ? &info->timeRange : nullptr);
      const auto length = static_cast<uint32_t>(*counter - start);
      if (index != nullptr) index->set_length(length);
      if (info != nullptr) info->len = static_cast<int>(length);
      start = *counter;
    }
  }
  // Reached on failure too, as the loop above sets `err` and does not return.
  releaseAllKeyValues();
  // The buffers' references go with the encoding, deleted by the thread that made them.
  releaseAllEncBufObjs();
  return err;
}

// The check-and-put form takes each length from the growth of `tempBuf->off`. Here an entry is
// added only after all cells of the family were written, so a family that fails leaves none in the
// request.
int VektJniPut::encodeRow(RowColEncoder* rowEncoder, TempBuf* tempBuf, CheckAndPutRequest* cnpReq,
                          bool /*isJson*/) {
  int err = 0;
  {
    const Families families(env_, putObj_, ids_);
    if (!families.ok()) err = EINVAL;
    int position = 0;
    size_t prev = tempBuf->off;
    for (int f = 0; err == 0 && f < families.count(); ++f) {
      const int cells = families.cells(f);
      if (cells == 0) continue;
      rowEncoder->Reset();
      err = EncodeCells(f, cells, &position, rowEncoder, nullptr);
      if (err != 0) break;
      FamilyValueIndex* index = cnpReq->add_putfamilies();
      index->set_id(families.id(f));
      index->set_length(static_cast<uint32_t>(tempBuf->off - prev));
      prev = tempBuf->off;
    }
  }
  releaseAllKeyValues();
  return err;
}

// Each family with cells gets a Qualifier of its own, while the values of all families go into one
// flat list. With counts of 2 and 1, values 0 and 1 belong to the first family and value 2 to the
// second; processResponse relies on this order.
int VektJniPut::readKeyValues(RowConstraint* rc, AppendRequest* appendReq, bool /*isJson*/) {
  const Families families(env_, putObj_, ids_);
  if (!families.ok()) return EINVAL;
  int position = 0;
  for (int f = 0; f < families.count(); ++f) {
    const int cells = families.cells(f);
    if (cells == 0) continue;
    Qualifier* qualifier = rc->add_qualifiers();
    qualifier->set_family(families.id(f));
    for (int k = 0; k < cells; ++k, ++position) {
      auto* kv = static_cast<VektJniKeyValue*>(getKeyValue(position));
      if (kv == nullptr) return EINVAL;
      if (const int err = kv->readKeyValue(qualifier, appendReq); err != 0) {
        VEKT_TRACE(JniCommon, Err, "read key values failed @ %lld : %lld cellpos %lld err=%lld", f,
                   k, position, err);
        return err;
      }
      // When an error returns earlier, the adapter stays in its slot until releaseAllKeyValues.
      releaseKeyValue(kv);
    }
  }
  return 0;
}

int VektJniPut::processResponse(const AppendResponse& appendResp) {
  const int values = appendResp.newvalues_size();
  // Tested before anything is written, so a reply with more values than the put has cells changes
  // no field. Fewer are accepted: two values for five cells update the first two. Errors are
  // negative here, unlike the positive ones of the encoding methods.
  if (CountedCells() < values) return -EINVAL;
  setTimeStamp(appendResp.timestamp());
  for (int i = 0; i < values; ++i) {
    ApiCommonKeyValue* kv = getKeyValue(i);
    if (kv == nullptr) return -EINVAL;
    kv->updateValue(appendResp.newvalues(i));
    releaseKeyValue(kv);
  }
  return 0;
}

// JNI frees the two kinds of reference by different calls, and `globalRef_` tells which one is
// held. Once `putObj_` is null, a second release, a completion, setNext and setStatus do nothing.
void VektJniPut::releaseInternalReference() {
  if (putObj_ == nullptr) return;
  if (globalRef_) {
    env_->DeleteGlobalRef(putObj_);
  } else {
    env_->DeleteLocalRef(putObj_);
  }
  putObj_ = nullptr;
}

// The put natives hold every row globally before the layer sees it (HoldGlobally), so that a
// reference the VM cannot make fails the call; the layer's own ask then finds it held.
void VektJniPut::acquireGlobalReference() {
  if (putObj_ == nullptr || globalRef_) return;
  jobject global = env_->NewGlobalRef(putObj_);
  // A failure is not returned: `putObj_` stays the local reference and `globalRef_` stays false,
  // which is what HoldGlobally tests.
  if (global == nullptr) return;
  // The local reference stays with the native's frame, which deletes it when it returns.
  putObj_ = global;
  globalRef_ = true;
}

bool VektJniPut::HoldGlobally() {
  if (putObj_ == nullptr || globalRef_) return true;
  // Kept aside because acquireGlobalReference overwrites `putObj_`. It is deleted only once the
  // global reference stands, so a failure leaves the put with its local one.
  jobject local = putObj_;
  acquireGlobalReference();
  if (!globalRef_) return false;
  env_->DeleteLocalRef(local);
  return true;
}

void VektJniPut::callBack(int status) {
  if (putObj_ == nullptr) return;
  static IdCache<PutMethods> methods;
  const PutMethods* done = methods.Get(env_, putObj_);
  const JavaUpcallFrame frame(env_, 4, "A put's completion");
  if (!frame.ok()) return;
  // Set before done() is called, so that Java finds the result when it is told. It is set also
  // when the method could not be looked up.
  setStatus(status);
  VEKT_TRACE(JniCommon, Debug, "JniCallBack start %lld", status);
  if (done != nullptr) {
    // What done() throws is taken right after the call, so that no exception is left pending for
    // the JNI calls that follow on this thread.
    env_->CallVoidMethod(putObj_, done->done);
    (void)TakeException(env_, "A put's done()");
  }
  VEKT_TRACE(JniCommon, Debug, "JniCallBack end %lld done", status);
}

void VektJniPut::gatewayCallback(int status) {
  // Java puts carry no encoded row, so the put buffers never complete one this way.
  VEKT_TRACE(JniCommon, Err, "A ready-row completion %lld of a Java put", status);
}

void VektJniPut::setNext(ApiCommonPut* next) {
  // A null `next` is ignored rather than stored, so this cannot clear a link. The cast below
  // requires that every put in the chain is a VektJniPut.
  if (next == nullptr || putObj_ == nullptr) return;
  env_->SetObjectField(putObj_, ids_->FID_PUTnext, static_cast<VektJniPut*>(next)->putObj_);
}

void VektJniPut::setStatus(int status) {
  if (putObj_ != nullptr) env_->SetIntField(putObj_, ids_->FID_PUTstatus, status);
}

}  // namespace vekt::fs
