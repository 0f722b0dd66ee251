// Bulk loads from Java: a loader per handle, rows appended as Java puts that are encoded here or
// as rows whose families Java encoded itself, and the close that imports everything. Java holds a
// loader by a handle of the process's table of Java handles, which only a live loader answers to.
// Each native runs on the caller's thread; appends and the close of one handle never overlap.

#include <jni.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/entry.h"
#include "api/jni/byte_buffer_view.h"
#include "api/jni/java_handles.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/id_cache.h"
#include "api/jni/table/put_adapter.h"
#include "api/jni/table/table_frame.h"
#include "base/clock.h"
#include "format/rowcol/encoder.h"
#include "table/bulk/bulk_loader.h"
#include "table/putbuf/family_delete.h"
#include "table/request/put_row.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};
// Start size of the buffer that one BulkLoaderAppend call uses for its puts in turn; AppendPut
// enlarges it for a bigger row and it is never shrunk.
constexpr size_t kFirstRowBuffer = 65536;

// A loader and what it uses of its client, which must outlive it.
struct JavaBulkLoad {
  explicit JavaBulkLoad(VekClient& client)
      : services{client, client.tableAdmin(), client, client, client, client} {}
  // Declared before the loader, so it is destroyed after it: the loader was initialized with these
  // services and may still use them as it goes.
  BulkLoadServices services;
  BulkLoader loader;
};

// The loader of a handle above 0, kept for the native's use: a close on another thread meanwhile
// waits until the native is done with it.
class LoadInUse : public JavaHandleUse<JavaBulkLoad> {
 public:
  explicit LoadInUse(jlong handle)
      : JavaHandleUse(handle > 0 ? handle : 0, JavaHandleKind::kBulkLoader) {}
};

// The encoder's sink over a row buffer: a write that does not fit is refused whole.
void CopyRowBytes(void* arg, const char* bytes, size_t len) {
  auto* buf = static_cast<TempBuf*>(arg);
  // Written as a subtraction because off + len could wrap; it needs off <= buf->len. With a buffer
  // of 100 and off at 90, 10 bytes fit, while 11 set overflow and leave off at 90. A later short
  // write may still fit, but overflow stays set and AppendPut refuses the row.
  if (len > buf->len - buf->off) {
    buf->overflow = true;
    return;
  }
  std::memcpy(buf->buffer + buf->off, bytes, len);
  buf->off += len;
}

// Opens a loader for the table and gives Java its handle. The result is 0 if the table is
// unusable, the loader cannot be initialized or the handle table is full. `inode` belongs to
// `held` and may be used only while that lives.
jlong GetBulkLoader(JNIEnv* env, jlong clntPtr, jlong filePtr, jbyteArray jtableUuidForPuts,
                    jobject userInfo) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    VEKT_TRACE(JniCommon, Err, "Invalid operation GetBulkLoader on %llu.%llu.%llu", fid.cid,
               fid.cinum, fid.uniq);
    return 0;
  }
  VekClient& client = *ClientOf(clntPtr);
  Inode& inode = held.inode();
  if (const int err = SetThreadUser(env, &client, userInfo); err != 0) {
    VEKT_TRACE(JniCommon, Err, "Error setting thread user: %s(%lld)", STRERROR(Positive(err)),
               static_cast<long long>(err));
    return err;
  }
  const FidNumbers fid = NumbersOf(inode);
  VEKT_TRACE(JniCommon, Debug, "-- Enter JNI GetBulkLoader -- table %s fid = %llu.%llu.%llu",
             inode.name().c_str(), fid.cid, fid.cinum, fid.uniq);
  std::string uuid;
  if (jtableUuidForPuts != nullptr) {
    VEKT_TRACE(JniCommon, Debug, "TableUuid present for bulkload on table %s, fid = %llu.%llu.%llu",
               inode.name().c_str(), fid.cid, fid.cinum, fid.uniq);
    uuid.resize(static_cast<size_t>(env->GetArrayLength(jtableUuidForPuts)));
    env->GetByteArrayRegion(jtableUuidForPuts, 0, static_cast<jsize>(uuid.size()),
                            reinterpret_cast<jbyte*>(uuid.data()));
  }
  // Owned here until a handle stands for it, so a failed Init and a full handle table both free
  // the loader on return.
  auto load = std::make_unique<JavaBulkLoad>(client);
  if (const int err = load->loader.Init(load->services, client.TableStateOf(inode), uuid);
      err != 0) {
    VEKT_TRACE(JniCommon, Err,
               "Failed to init bulkloader for table %s, error = %s(%lld) fid %llu.%llu.%llu",
               inode.name().c_str(), STRERROR(err), err, fid.cid, fid.cinum, fid.uniq);
    // A stale table means that the cached path no longer leads to the right one, so the entry is
    // dropped and a later open can look it up anew.
    if (err == ESTALE) client.DeletePathFromCache(inode.name());
    return 0;
  }
  // Registered only after Init succeeded, so no handle names a loader that is not ready. From here
  // on BulkLoaderClose is what frees it.
  const jlong handle = AddJavaHandle(load.get(), JavaHandleKind::kBulkLoader);
  VEKT_TRACE(JniCommon, Debug, "-- Exit JNI GetBulkLoader -- table %s, bulkLoader=%p",
             inode.name().c_str(), static_cast<const void*>(load.get()));
  // A full handle table abandons the load.
  if (handle != 0) (void)load.release();
  return handle;
}

// One Java put as a bulk-load row in `buffer`: its key, then its families' cells. 0 or the error
// that refuses the row.
int AppendPut(JNIEnv* env, jobject element, BulkLoader& loader, std::vector<char>& buffer,
              const char* table) {
  VektJniPut put(env, element);
  if (!put.ok()) return EINVAL;
  // The estimate is the row's bytes plus 7 per cell and 1 per family, in 64 bits: 3 cells, 2
  // families and 100 bytes give 21 + 2 + 100 = 123. Its range is checked before it sizes the
  // buffer.
  const int64_t estimate = int64_t{7} * put.getNumCells() + put.getNumFamilies() + put.getRowSize();
  VEKT_TRACE(JniCommon, Debug, "BulkLoaderAppend: table %s, numCells = %lld", table,
             put.getNumCells());
  if (estimate < 0 || estimate > INT32_MAX) {
    VEKT_TRACE(JniCommon, Err,
               "BulkLoaderAppend failed for table %s, error: rowSize %d > max supported %d", table,
               estimate, INT32_MAX);
    return E2BIG;
  }
  // The key stands before the cells in the same buffer.
  const StringRef* javaKey = put.getKey();
  const size_t needed = (javaKey != nullptr ? javaKey->size() : 0) + static_cast<size_t>(estimate);
  // The buffer may move here, so it must grow before the row, the key and the families take
  // pointers into it. A 10-byte key and an estimate of 123 need 133 bytes, which the first buffer
  // holds.
  if (needed > buffer.size()) buffer.resize(needed);
  const int64_t keySize = put.copyKey(buffer.data(), buffer.size());
  if (keySize < 0) return EINVAL;
  VEKT_TRACE(JniCommon, Debug, "BulkLoaderAppend: keySize = %d rowTotalBytes %d estEncodedSize %d",
             keySize, put.getRowSize(), estimate);
  // The encoder writes behind the key and may use the whole buffer, not just the estimate, so a
  // low estimate does not refuse a row while the buffer has room.
  TempBuf row{.buffer = buffer.data(), .len = buffer.size(), .off = static_cast<size_t>(keySize)};
  RowColEncoder encoder;
  encoder.Init(&CopyRowBytes, &row, 0, false, false, false, nullptr);
  BulkLoadRow brow;
  brow.key = StringRef(buffer.data(), static_cast<size_t>(keySize));
  if (const int err = ParseRow(&put, nullptr, &brow, &encoder, row.off, &row.off, false);
      err != 0) {
    return err;
  }
  if (row.overflow) {
    VEKT_TRACE(JniCommon, Err,
               "BulkLoaderAppend failed for table %s, error: rowSize %d > max supported %d", table,
               row.off, estimate + keySize);
    return E2BIG;
  }
  // ParseRow leaves the families' encoded lengths, and their bytes lie back to back after the key.
  // With a 10-byte key and families of 40 and 25 bytes the data start at 10 and 50.
  size_t at = static_cast<size_t>(keySize);
  for (int f = 0; f < brow.nFam; ++f) {
    BulkLoadRow::FamilyInfo& family = brow.famInfos[f];
    family.data = StringRef(buffer.data() + at, static_cast<size_t>(family.len));
    at += static_cast<size_t>(family.len);
  }
  // The row points into `buffer`, which the next put overwrites, so the loader must be done with
  // those bytes when AppendRow returns.
  return loader.AppendRow(brow);
}

// Appends the puts in order and stops at the first error. The rows before it are already with the
// loader and nothing here takes them back, so an error does not mean that none was added.
int BulkLoaderAppend(JNIEnv* env, jlong clntPtr, jlong filePtr, jlong bulkLoaderPtr,
                     jobjectArray putArray, jobject userInfo) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    VEKT_TRACE(JniCommon, Debug, "JNI BulkLoaderAppend, Invalid inode%llu.%llu.%llu", fid.cid,
               fid.cinum, fid.uniq);
    return EINVAL;
  }
  VekClient& client = *ClientOf(clntPtr);
  Inode& inode = held.inode();
  const std::string name = inode.name();
  const char* table = name.c_str();
  // Held to the end of the call, so that a close of the same handle cannot free the loader between
  // two rows.
  const LoadInUse use(bulkLoaderPtr);
  JavaBulkLoad* load = use.get();
  if (load == nullptr) {
    VEKT_TRACE(JniCommon, Debug, "JNI BulkLoaderAppend, Invalid bulkLoaderId for table %s", table);
    return EINVAL;
  }
  if (const int err = SetThreadUser(env, &client, userInfo); err != 0) {
    VEKT_TRACE(JniCommon, Err, "Error setting thread user: %s(%lld)", STRERROR(Positive(err)),
               static_cast<long long>(err));
    return err;
  }
  const jsize n = putArray != nullptr ? env->GetArrayLength(putArray) : 0;
  VEKT_TRACE(JniCommon, Debug, " -- Enter BulkLoaderAppend -- table %s bulkLoader=%p", table,
             static_cast<const void*>(load));
  // A null or empty array is an error here, whereas BulkLoaderAppendEncoded gives 0 for it.
  if (n == 0) {
    VEKT_TRACE(JniCommon, Debug, " -- Exit JNI BulkLoaderAppend -- table %s, error = %lld", table,
               EINVAL);
    return EINVAL;
  }
  // Document rows come encoded by Java, through BulkLoaderAppendEncoded.
  if (client.OpTableOf(inode).isJson()) return EOPNOTSUPP;
  std::vector<char> buffer(kFirstRowBuffer);
  int err = 0;
  for (jsize i = 0; i < n && err == 0; ++i) {
    jobject element = env->GetObjectArrayElement(putArray, i);
    if (element == nullptr) {
      const FidNumbers fid = NumbersOf(inode);
      VEKT_TRACE(JniCommon, Err,
                 "BulkLoaderAppend failed for table %s, error: Mismatch in number of rows in a put "
                 "request received fid %llu.%llu.%llu",
                 table, fid.cid, fid.cinum, fid.uniq);
      err = EINVAL;
      break;
    }
    err = AppendPut(env, element, load->loader, buffer, table);
    if (err == ESTALE) client.DeletePathFromCache(inode.name());
  }
  VEKT_TRACE(JniCommon, Debug, " -- Exit BulkLoaderAppend -- table %s bulkLoader %p", table,
             static_cast<const void*>(load));
  return err;
}

// The fields of a row that Java encoded itself; any class that has them.
struct EncodedRowIds {
  // The ids hold for the class of the one object that was looked up. They are not cached, as rows
  // of different classes may come in one call.
  jfieldID key, familyIdList, recordList, nFamilies;
  explicit EncodedRowIds(IdLookup& l)
      : key(l.Field("key", "[B", "Encoded bulk-load row: Unable to obtain the key field ID")),
        familyIdList(l.Field("familyIdList", "[I",
                             "Encoded bulk-load row: Unable to obtain the familyIdList field ID")),
        recordList(l.Field("recordList", "[Ljava/nio/ByteBuffer;",
                           "Encoded bulk-load row: Unable to obtain the recordList field ID")),
        nFamilies(l.Field("nFamilies", "I",
                          "Encoded bulk-load row: Unable to obtain the nFamilies field ID")) {}
};

// One encoded row to the loader. 0 or the error that refuses the row.
int AppendEncodedRow(JNIEnv* env, jobject element, BulkLoader& loader, const char* table) {
  IdLookup lookup(env, element);
  const EncodedRowIds ids(lookup);
  if (!lookup.complete()) return EINVAL;
  const LocalRef<jbyteArray> key(env,
                                 static_cast<jbyteArray>(env->GetObjectField(element, ids.key)));
  const LocalRef<jintArray> idArray(
      env, static_cast<jintArray>(env->GetObjectField(element, ids.familyIdList)));
  const LocalRef<jobjectArray> records(
      env, static_cast<jobjectArray>(env->GetObjectField(element, ids.recordList)));
  const jint families = env->GetIntField(element, ids.nFamilies);
  // The arrays may be longer than nFamilies but not shorter, and may be null if it is 0. With
  // nFamilies 2, 3 ids and 2 records pass, while 1 record is refused.
  if (key.get() == nullptr || families < 0 ||
      (families > 0 && (idArray.get() == nullptr || records.get() == nullptr ||
                        env->GetArrayLength(idArray.get()) < families ||
                        env->GetArrayLength(records.get()) < families))) {
    VEKT_TRACE(JniCommon, Err,
               "An encoded bulk-load row of %lld families without as many ids "
               "and records",
               families);
    return EINVAL;
  }
  if (families > BulkLoadRow::kMaxFamilies) {
    VEKT_TRACE(JniCommon, Err, "A bulk-load row holds %lld families at most",
               BulkLoadRow::kMaxFamilies);
    return E2BIG;
  }
  std::string keyBytes(static_cast<size_t>(env->GetArrayLength(key.get())), '\0');
  env->GetByteArrayRegion(key.get(), 0, static_cast<jsize>(keyBytes.size()),
                          reinterpret_cast<jbyte*>(keyBytes.data()));
  // JNI_ABORT because the ids are only read, so nothing need be copied back to Java.
  const IntElements familyIds(env, idArray.get(), JNI_ABORT);
  BulkLoadRow row;
  row.key = StringRef(keyBytes);
  // Taken once, so that the families of a row share one time as both ends of their range.
  const auto now = static_cast<int64_t>(CurrentTimeMillis());
  // Kept outside the loop because info.data points into the views' bytes until AppendRow; a view
  // made inside the loop would be gone by then.
  std::vector<ByteBufferView> views(static_cast<size_t>(families));
  int64_t size = static_cast<int64_t>(keyBytes.size());
  for (jint f = 0; f < families; ++f) {
    const LocalRef<jobject> record(env, env->GetObjectArrayElement(records.get(), f));
    std::string_view data;
    if (record.get() == nullptr) {
      // A null record stands for the deletion of its family: the family-delete document goes in
      // its place, and the row fails if that document is empty.
      data = FamilyDeleteDocument();
      if (data.empty()) return EINVAL;
    } else {
      if (views[static_cast<size_t>(f)].ReadRecord(env, record.get()) != 0) {
        VEKT_TRACE(JniCommon, Err, "Invalid record for bulk append operation for fam index=%lld",
                   f);
        return -EINVAL;
      }
      data = views[static_cast<size_t>(f)].bytes();
    }
    size += static_cast<int64_t>(data.size());
    BulkLoadRow::FamilyInfo& info = row.famInfos[row.nFam++];
    info.id = familyIds.data()[f];
    // The cast could cut a length above INT32_MAX, but `size` counts it in full and the check
    // after the loop then refuses the row.
    info.len = static_cast<int>(data.size());
    info.data = StringRef(data.data(), data.size());
    info.timeRange.mints_ = now;
    info.timeRange.maxts_ = now;
  }
  if (size > INT32_MAX) {
    VEKT_TRACE(JniCommon, Err,
               "BulkLoaderAppend failed for table %s, error: rowSize %d > max supported %d", table,
               size, INT32_MAX);
    return E2BIG;
  }
  return loader.AppendRow(row);
}

// Appends rows that Java has encoded, in order and up to the first error; as with
// BulkLoaderAppend, the rows before the error stay with the loader. It has no test for document
// tables, whose rows come this way.
int BulkLoaderAppendEncoded(JNIEnv* env, jlong clntPtr, jlong filePtr, jlong bulkLoaderPtr,
                            jobjectArray putArray) {
  const TableInUse held(clntPtr, filePtr);
  if (!held.usable()) {
    const FidNumbers fid = held.fid();
    VEKT_TRACE(JniCommon, Debug, "JNI BulkLoaderAppendEncoded, Invalid inode%llu.%llu.%llu",
               fid.cid, fid.cinum, fid.uniq);
    return EINVAL;
  }
  Inode& inode = held.inode();
  const std::string name = inode.name();
  const char* table = name.c_str();
  const LoadInUse use(bulkLoaderPtr);
  JavaBulkLoad* load = use.get();
  if (load == nullptr) {
    VEKT_TRACE(JniCommon, Debug, "JNI BulkLoaderAppendEncoded, Invalid bulkLoaderId for table %s",
               table);
    return EINVAL;
  }
  const jsize n = putArray != nullptr ? env->GetArrayLength(putArray) : 0;
  int err = 0;
  for (jsize i = 0; i < n && err == 0; ++i) {
    // Released on each pass, so a long array does not fill the native's local reference table.
    const LocalRef<jobject> element(env, env->GetObjectArrayElement(putArray, i));
    if (element.get() == nullptr) {
      const FidNumbers fid = NumbersOf(inode);
      VEKT_TRACE(JniCommon, Err,
                 "BulkLoaderAppendEncodedEncoded failed for table %s,error: Mismatch in number of "
                 "rows in a put request received fid %llu.%llu.%llu",
                 table, fid.cid, fid.cinum, fid.uniq);
      return EINVAL;
    }
    err = AppendEncodedRow(env, element.get(), load->loader, table);
  }
  return err;
}

// Ends a load for good. The handle is taken out of the table first, so later natives with it find
// no loader, and the loader is deleted whether or not the finish succeeded: after an error Java
// has to begin a new load.
int BulkLoaderClose(jlong clntPtr, jlong filePtr, jlong bulkLoaderPtr) {
  const TableInUse held(clntPtr, filePtr);
  // Tested before the handle is taken, so with an unusable table the loader stays registered.
  if (!held.usable()) return -EINVAL;
  // Of two closes of one loader, only one finishes and frees it.
  JavaBulkLoad* load =
      bulkLoaderPtr > 0 ? TakeJavaHandle<JavaBulkLoad>(bulkLoaderPtr, JavaHandleKind::kBulkLoader)
                        : nullptr;
  if (load == nullptr) return EINVAL;
  Inode& inode = held.inode();
  const FidNumbers fid = NumbersOf(inode);
  VEKT_TRACE(JniCommon, Debug,
             "-- Enter JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p",
             inode.name().c_str(), fid.cid, fid.cinum, fid.uniq, static_cast<const void*>(load));
  const int err = load->loader.FinishBulkLoad();
  VEKT_TRACE(JniCommon, Debug,
             "-- Exit JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p",
             inode.name().c_str(), fid.cid, fid.cinum, fid.uniq, static_cast<const void*>(load));
  delete load;
  return err;
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The JVM finds these functions by their names, built from the package, class and method of
// VektTableTools, so a rename shows up only when Java calls the native. The jclass parameter means
// that the Java methods are static. The bodies run inside kEntry.Run, which gives back their
// result.
JNIEXPORT jlong JNICALL
Java_com_vekt_fs_jni_VektTableTools_GetBulkLoader(JNIEnv* env, jclass, jlong clntPtr, jlong filePtr,
                                                  jbyteArray jtableUuidForPuts, jobject userInfo) {
  return kEntry.Run(
      [&] { return GetBulkLoader(env, clntPtr, filePtr, jtableUuidForPuts, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_BulkLoaderAppend(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jlong bulkLoaderPtr, jobjectArray putArray,
    jobject userInfo) {
  return kEntry.Run(
      [&] { return BulkLoaderAppend(env, clntPtr, filePtr, bulkLoaderPtr, putArray, userInfo); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_BulkLoaderAppendEncoded(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jlong bulkLoaderPtr, jobjectArray putArray) {
  return kEntry.Run(
      [&] { return BulkLoaderAppendEncoded(env, clntPtr, filePtr, bulkLoaderPtr, putArray); });
}

JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_VektTableTools_BulkLoaderClose(JNIEnv*, jclass,
                                                                           jlong clntPtr,
                                                                           jlong filePtr,
                                                                           jlong bulkLoaderPtr) {
  return kEntry.Run([&] { return BulkLoaderClose(clntPtr, filePtr, bulkLoaderPtr); });
}

}  // extern "C"
