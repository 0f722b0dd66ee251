// The natives of com.vekt.fs.jni.TableSupport: what the table scenarios need of the client that
// the natives under test do not give them.

#include <jni.h>

#include <cstdint>
#include <string>
#include <utility>

#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "base/stat_counters.h"
#include "client/vek_client.h"
#include "cluster/call/client_stats.h"
#include "table/admin/table_open.h"

using namespace vekt::fs;

extern "C" {

// The one return value carries both outcomes: a file handle on success, a negative error number on
// failure. The trail that the opener fills stays in this call, so a Java caller sees only the
// number.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_TableSupport_openTable(JNIEnv* env, jclass,
                                                                    jlong clntPtr, jstring path) {
  const UtfChars name(env, path);
  auto* client = reinterpret_cast<VekClient*>(static_cast<uintptr_t>(clntPtr));
  // Both are tested before the client is used, since a zero handle from Java becomes a null
  // pointer here.
  if (client == nullptr || name.get() == nullptr) return -22;
  std::string trail;
  int err = 0;
  InodeRef inode = client->tableOpener().OpenTable(name.get(), &trail, &err);
  // The opener reports a positive error number, so 2 goes to Java as -2. A null inode with err
  // still 0 becomes -22, which keeps a failed open from returning 0.
  if (inode.get() == nullptr) return err != 0 ? -err : -22;
  // The hold goes to Java by a file handle, as the open natives give it.
  return HandOut(std::move(inode));
}

// It takes no client handle and resets nothing, so a scenario learns what one step fetched by
// subtracting the reading before it from the reading after.
JNIEXPORT jlong JNICALL Java_com_vekt_fs_jni_TableSupport_tabletEntriesFetched(JNIEnv*, jclass) {
  return static_cast<jlong>(ClientCounters().numtabletentriesfetched.load());
}

}  // extern "C"

// Fills of a result object from rows made here, as a scan or a stored row hands them over.

#include <sys/uio.h>

#include <span>
#include <vector>

#include "api/jni/table/result_adapter.h"
#include "proto/dbserver.pb.h"
#include "table/result/row_fill.h"

namespace {

// Copies the elements out, so nothing has to be released to the virtual machine afterwards. The
// array must not be null; an empty one gives an empty vector.
std::vector<int> Ints(JNIEnv* env, jintArray array) {
  std::vector<int> values(static_cast<size_t>(env->GetArrayLength(array)));
  env->GetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  return values;
}

// The same copy for bytes, with Java's signed values kept bit for bit: -1 reads as 255.
std::vector<uint8_t> Bytes(JNIEnv* env, jbyteArray array) {
  std::vector<uint8_t> bytes(static_cast<size_t>(env->GetArrayLength(array)));
  env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

}  // namespace

extern "C" {

// The row handed to the adapter points into the local copies, which therefore have to live until
// the parse returns. Ids and lengths go over as separate vectors, so a differing count reaches the
// adapter as it is.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_TableSupport_fillScanned(JNIEnv* env, jclass,
                                                                     jobject result, jbyteArray row,
                                                                     jint keyLength, jint rowLength,
                                                                     jintArray ids,
                                                                     jintArray lengths) {
  const std::vector<uint8_t> bytes = Bytes(env, row);
  const std::vector<int> fIds = Ints(env, ids);
  const std::vector<int> fLengths = Ints(env, lengths);
  // The adapter gets a local reference of its own, leaving the one in the argument untouched.
  VektJniResult adapter(env, env->NewLocalRef(result));
  return adapter.parseScannedRow({.data = bytes.data(),
                                  .keyLength = static_cast<size_t>(keyLength),
                                  .rowLength = static_cast<size_t>(rowLength),
                                  .fIds = fIds,
                                  .fLengths = fLengths},
                                 false);
}

// Unlike the scanned fill, the lengths travel in a CompressedRow message and the bytes beside it.
JNIEXPORT jint JNICALL Java_com_vekt_fs_jni_TableSupport_fillStored(
    JNIEnv* env, jclass, jobject result, jbyteArray buf, jint keyLength, jboolean isDelete,
    jintArray ids, jintArray lengths) {
  const std::vector<uint8_t> bytes = Bytes(env, buf);
  const std::vector<int> fIds = Ints(env, ids);
  const std::vector<int> fLengths = Ints(env, lengths);
  CompressedRow crow;
  crow.set_compressedkeylength(static_cast<uint32_t>(keyLength));
  crow.set_isdelete(isDelete == JNI_TRUE);
  // Ids and lengths pair up by index, so each id needs a length: ids 1, 2 with lengths 3, 5 give
  // families (1, 3) and (2, 5).
  for (size_t f = 0; f < fIds.size(); ++f) {
    FamilyValueIndex* family = crow.add_families();
    family->set_id(fIds[f]);
    family->set_length(static_cast<uint32_t>(fLengths[f]));
  }
  VektJniResult adapter(env, env->NewLocalRef(result));
  // The message holds no bytes, only lengths, so the buffer's real size is passed along with it.
  return adapter.extractResult(reinterpret_cast<const char*>(bytes.data()), bytes.size(), crow);
}

}  // extern "C"
