// The natives of com.vekt.fs.jni.ZazeRavent that tell Java how a table is divided and how big it
// is: its tablets from a start key on, by path or by fid, with their space usage on request, the
// statistics the client holds for a table or index, and their estimate for a key range. Each
// answers the serialized message, or null with the error in the error object.

#include <jni.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "api/common/entry.h"
#include "api/jni/admin/opened_table.h"
#include "api/jni/admin/scan_range_stats.h"
#include "api/jni/fs/native_args.h"
#include "api/jni/jni_holders.h"
#include "api/jni/runtime/messages.h"
#include "api/jni/runtime/names.h"
#include "base/stat_counters.h"
#include "client/vek_client.h"
#include "cluster/call/client_stats.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/row_key.h"
#include "table/tablet/table_state.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Entry kEntry = {Module::JniCommon};

// How many tablets one lookup asks for.
constexpr uint32_t kTabletsPerLookup = 1000;

// A copy of a Java key, or none for a null array. An empty array is the empty key.
std::optional<std::string> KeyOf(JNIEnv* env, jbyteArray array) {
  if (array == nullptr) return std::nullopt;
  std::string key(static_cast<size_t>(env->GetArrayLength(array)), '\0');
  if (!key.empty()) {
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(key.size()),
                            reinterpret_cast<jbyte*>(key.data()));
  }
  return key;
}

// The two keys of a range, or EINVAL after the trace line of the first that is missing.
int ReadKeys(JNIEnv* env, jbyteArray jstkey, jbyteArray jendkey, const char* noStartLine,
             const char* noEndLine, std::string* start, std::string* end) {
  std::optional<std::string> first = KeyOf(env, jstkey);
  if (!first) {
    VEKT_TRACE(JniCommon, Err, "%s", noStartLine);
    return EINVAL;
  }
  std::optional<std::string> last = KeyOf(env, jendkey);
  if (!last) {
    VEKT_TRACE(JniCommon, Err, "%s", noEndLine);
    return EINVAL;
  }
  *start = std::move(*first);
  *end = std::move(*last);
  return 0;
}

void CountFetched(const TabletLookupResponse& reply) {
  ClientCounters().numtabletentriesfetched.fetch_add(static_cast<uint64_t>(reply.desc_size()),
                                                     std::memory_order_relaxed);
}

// The tablets of [start, end] into `reply`. From the full tablet map when asked, with space
// usage estimated from the table's totals; else, and when the map fails, one lookup of up to
// 1000 tablets from the one holding `start`, with each tablet's usage asked of its server as far
// as the end key (an empty end key bounds nothing).
int ListTablets(VekClient& client, OpenedTable& table, const char* word, std::string_view start,
                std::string_view end, bool needSpaceUsage, bool prefetchTabletMap,
                TabletLookupResponse* reply) {
  TableState& state = client.TableStateOf(table.inode());
  if (prefetchTabletMap) {
    VEKT_TRACE(JniCommon, Debug,
               "%s: Prefetching and caching the entire tablet map for fid %llu.%llu.%llu", word,
               VEKT_FID(table.fid()));
    const int err = state.GetFullTabletMap(start, end, reply);
    if (err == 0) {
      CountFetched(*reply);
      if (needSpaceUsage) state.PopulateTabletStats(reply);
      return 0;
    }
    VEKT_TRACE(JniCommon, Err, "GetFullTabletMap failed with error %d", err);
  }
  reply->Clear();  // What a failed map left is not the lookup's.
  if (const int err = state.GetTabletsRPC(start, kTabletsPerLookup, reply)) return err;
  if (reply->status() != 0) return reply->status();
  CountFetched(*reply);
  if (!needSpaceUsage) return 0;
  for (TabletDesc& desc : *reply->mutable_desc()) {
    if (!end.empty() && CompareKeys(desc.startkey(), end) > 0) break;
    if (const int err =
            state.GetTabletEntrySpaceUsage(Fid(desc.fid()), desc.mutable_spaceusage())) {
      return err;
    }
  }
  return 0;
}

// The statistics of [start, end]: the cached ones for two empty keys, else the cached ones
// scaled by the range's share of the tablets, from the full map or, when that fails, by counting.
int RangeStats(VekClient& client, OpenedTable& table, std::string_view start, std::string_view end,
               TableBasicStats* range) {
  TableState& state = client.TableStateOf(table.inode());
  TableBasicStats full;
  state.getStats(&full);
  if (start.empty() && end.empty()) {
    VEKT_TRACE(JniCommon, Debug,
               "getscanrangestats: start key and end key are empty, returning full table stats "
               "from the inode for fid %llu.%llu.%llu",
               VEKT_FID(table.fid()));
    *range = full;
    return 0;
  }
  VEKT_TRACE(JniCommon, Debug,
             "getscanrangestats: Prefetching and caching the entire tablet map for fid "
             "%llu.%llu.%llu",
             VEKT_FID(table.fid()));
  TabletLookupResponse map;
  uint64_t tablets = 0;
  uint64_t total = 0;
  if (const int err = state.GetFullTabletMap(start, end, &map); err == 0) {
    tablets = static_cast<uint64_t>(map.desc_size());
    total = map.numtotaltablets();
  } else {
    VEKT_TRACE(JniCommon, Err, "GetFullTabletMap failed with error %d", err);
    int counted = 0;
    if (const int countErr = state.GetNumTabletsInRange(start, end, &counted)) return countErr;
    tablets = static_cast<uint64_t>(counted);
    total = full.numtablets();
  }
  *range = ScanRangeStats(full, tablets, total);
  VEKT_TRACE(JniCommon, Debug,
             "getscanrangestats: numRangeTablets %d numTotalTablets %d numRows %ld totalSize %ld",
             static_cast<int>(tablets), static_cast<int>(total),
             static_cast<long>(range->numrows()), static_cast<long>(range->size()));
  return 0;
}

jbyteArray GetTablets(JNIEnv* env, jlong clntPtr, jstring jtpath, jbyteArray jstkey,
                      jbyteArray jendkey, jboolean needSpaceUsage, jboolean prefetchTabletMap,
                      jobject errorValue, jobject userInfo) {
  const UtfChars chars(env, jtpath);
  const char* const path = Read(env, chars);
  std::string start, end;
  int err = 0;
  if (path == nullptr) {
    VEKT_TRACE(JniCommon, Err, "GetTablets failed, could not get path name");
    err = EINVAL;
  } else {
    err = ReadKeys(env, jstkey, jendkey, "GetTablets failed, could not get start key",
                   "GetTablets failed, could not get end key", &start, &end);
  }
  return RunOnTable(
      env, ClientOf(clntPtr), err, true, errorValue, userInfo,
      [&](OpenedTable& table, std::string* trailPath) { return table.Open(path, trailPath); },
      [&](VekClient& client, OpenedTable& table, jbyteArray* result) {
        TabletLookupResponse reply;
        const int listErr =
            ListTablets(client, table, "gettablets", start, end, needSpaceUsage == JNI_TRUE,
                        prefetchTabletMap == JNI_TRUE, &reply);
        if (listErr == 0) *result = SerializeToJava(env, reply);
        return listErr;
      });
}

jbyteArray GetTabletsWithFid(JNIEnv* env, jlong clntPtr, jstring jtfid, jbyteArray jstkey,
                             jbyteArray jendkey, jboolean needSpaceUsage,
                             jboolean prefetchTabletMap, jobject errorValue, jobject userInfo) {
  const UtfChars chars(env, jtfid);
  const char* const text = Read(env, chars);
  std::string start, end;
  FidMsg fid;
  int err = 0;
  if (text == nullptr) {
    VEKT_TRACE(JniCommon, Err, "GetTabletsWithFid failed, could not get index fid");
    err = EINVAL;
  } else if ((err = createFidFromStr(text, &fid)) == 0) {
    err = ReadKeys(env, jstkey, jendkey, "GetTabletsWithFid failed, could not get start key",
                   "GetTabletsWithFid failed, could not get end key", &start, &end);
  }
  return RunOnTable(
      env, ClientOf(clntPtr), err, true, errorValue, userInfo,
      [&](OpenedTable& table, std::string*) { return table.OpenWithFid(fid); },
      [&](VekClient& client, OpenedTable& table, jbyteArray* result) {
        TabletLookupResponse reply;
        const int listErr =
            ListTablets(client, table, "gettabletswithfid", start, end, needSpaceUsage == JNI_TRUE,
                        prefetchTabletMap == JNI_TRUE, &reply);
        if (listErr == 0) *result = SerializeToJava(env, reply);
        return listErr;
      });
}

// The table path, required also with an index fid, and the index fid's text when given; EINVAL
// after the first check's trace line. `words` names the native in its lines.
struct StatsArgs {
  StatsArgs(JNIEnv* env, jstring jtablePath, jstring jindexFid)
      : texts(env, jtablePath, jindexFid), path(texts.first()), fidText(texts.second()) {}

  int Check(jstring jtablePath, jstring jindexFid, const char* word) const {
    if (jtablePath == nullptr) {
      VEKT_TRACE(JniCommon, Err, "%s failed, table path cannot be null", word);
      return EINVAL;
    }
    if (path == nullptr) {
      VEKT_TRACE(JniCommon, Err, "%s failed, could not get table path", word);
      return EINVAL;
    }
    if (jindexFid != nullptr && fidText == nullptr) {
      VEKT_TRACE(JniCommon, Err, "%s failed, could not get index fid", word);
      return EINVAL;
    }
    return 0;
  }

  // The index by its fid when one was given, else the table by its path.
  int Open(OpenedTable& table, std::string* trailPath) const {
    if (fidText == nullptr) return table.Open(path, trailPath);
    FidMsg fid;
    if (const int err = createFidFromStr(fidText, &fid)) return err;
    return table.OpenWithFid(fid);
  }

  const UtfPair texts;
  const char* const path;
  const char* const fidText;
};

jbyteArray GetTableStats(JNIEnv* env, jlong clntPtr, jstring jtablePath, jstring jindexFid,
                         jobject errorValue, jobject userInfo) {
  const StatsArgs args(env, jtablePath, jindexFid);
  return RunOnTable(
      env, ClientOf(clntPtr), args.Check(jtablePath, jindexFid, "GetTableStats"), true, errorValue,
      userInfo,
      [&](OpenedTable& table, std::string* trailPath) { return args.Open(table, trailPath); },
      [&](VekClient& client, OpenedTable& table, jbyteArray* result) {
        TableBasicStats stats;
        client.TableStateOf(table.inode()).getStats(&stats);
        *result = SerializeToJava(env, stats);
        return 0;
      });
}

jbyteArray GetScanRangeStats(JNIEnv* env, jlong clntPtr, jstring jtablePath, jstring jindexFid,
                             jbyteArray jstkey, jbyteArray jendkey, jobject errorValue,
                             jobject userInfo) {
  const StatsArgs args(env, jtablePath, jindexFid);
  std::string start, end;
  int err = args.Check(jtablePath, jindexFid, "GetScanRangeStats");
  if (err == 0) {
    err = ReadKeys(env, jstkey, jendkey, "GetScanRangeStats failed, could not get start key",
                   "GetScanRangeStats failed, could not get end key", &start, &end);
  }
  return RunOnTable(
      env, ClientOf(clntPtr), err, true, errorValue, userInfo,
      [&](OpenedTable& table, std::string* trailPath) { return args.Open(table, trailPath); },
      [&](VekClient& client, OpenedTable& table, jbyteArray* result) {
        TableBasicStats range;
        if (const int rangeErr = RangeStats(client, table, start, end, &range)) return rangeErr;
        *result = SerializeToJava(env, range);
        return 0;
      });
}

}  // namespace
}  // namespace vekt::fs

using namespace vekt::fs;

extern "C" {

// The tablets of the table at `jtpath` from the one holding `jstkey` on (TabletLookupResponse).
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_gettablets(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtpath, jbyteArray jstkey, jbyteArray jendkey,
    jboolean needSpaceUsage, jboolean prefetchTabletMap, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return GetTablets(env, clntPtr, jtpath, jstkey, jendkey, needSpaceUsage, prefetchTabletMap,
                      errorValue, userInfo);
  });
}

// The same for the table or index whose fid `jtfid` writes as "cid.cinum.uniq".
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_gettabletswithfid(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtfid, jbyteArray jstkey, jbyteArray jendkey,
    jboolean needSpaceUsage, jboolean prefetchTabletMap, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return GetTabletsWithFid(env, clntPtr, jtfid, jstkey, jendkey, needSpaceUsage,
                             prefetchTabletMap, errorValue, userInfo);
  });
}

// The statistics the client holds for the table, or for the index `jindexFid` (TableBasicStats).
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_gettablestats(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtablePath, jstring jindexFid, jobject errorValue,
    jobject userInfo) {
  return kEntry.Run(
      [&] { return GetTableStats(env, clntPtr, jtablePath, jindexFid, errorValue, userInfo); });
}

// Their estimate for the keys from `jstkey` to `jendkey` (TableBasicStats).
JNIEXPORT jbyteArray JNICALL Java_com_vekt_fs_jni_ZazeRavent_getscanrangestats(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtablePath, jstring jindexFid, jbyteArray jstkey,
    jbyteArray jendkey, jobject errorValue, jobject userInfo) {
  return kEntry.Run([&] {
    return GetScanRangeStats(env, clntPtr, jtablePath, jindexFid, jstkey, jendkey, errorValue,
                             userInfo);
  });
}

}  // extern "C"
