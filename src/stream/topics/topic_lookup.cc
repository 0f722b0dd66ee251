/*
 * Reads topic rows and compaction rows through one helper, which gets a single column family for a
 * set of keys and keeps the records and statuses until the caller has decoded them. Errors come at
 * two levels: the get as a whole, and each row's own status, which counts only when the whole
 * succeeded. The topic reads all go through LookupTopicMetaEntries; the other two are thin forms
 * of it. LookupLcStats uses the helper directly and treats a missing row as success.
 */
#include "stream/topics/topic_lookup.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/topics/lc_stats.h"
#include "stream/topics/topic_rows.h"
#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The column family names are the default values of this message's fields. The default instance is
// static, so references to them stay good.
const RunnelInternalDefaults& LookupNames() { return RunnelInternalDefaults::default_instance(); }

// The records of one get of a family of some rows, in a private arena that goes with it.
class FamilyGet {
 public:
  FamilyGet() = default;
  FamilyGet(const FamilyGet&) = delete;
  FamilyGet& operator=(const FamilyGet&) = delete;
  // Frees the arenas chained behind the member one. Records must therefore be decoded while this
  // object is still in scope.
  ~FamilyGet() { apiCommonFreeArenas(arena_.getNext()); }

  // The get as a whole: 0 with a status and a record (possibly null) per key, or its error.
  [[nodiscard]] int Run(RunnelClient& client, RunnelStreamInfo* sinfo, bool setUser,
                        const StringRef* keys, int numKeys, const std::string& family) {
    // Starts from null records, so a key for which the get delivers nothing reads as a missing
    // row.
    records_.assign(static_cast<size_t>(numKeys), nullptr);
    const StringRef field(family);
    // The scope lasts until Run returns and so covers the get below.
    const ClientUserScope user(client, setUser);
    OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
    const int err = jsonGet(table, &arena_, keys, static_cast<uint32_t>(numKeys), &field, 1,
                            &errors_, records_.data(), client.isChangelog());
    // Without statuses the get failed as a whole; with them, a row that did not decode has its
    // own.
    if (errors_ == nullptr) return err != 0 ? err : EIO;
    // Returned even if the get reported an error along with the statuses: with three keys of which
    // one did not decode, the other two are still usable.
    return 0;
  }

  // Valid only after Run returned 0; before that there is no status array to index.
  int status(int i) const { return errors_[i]; }
  JsonRecord* record(int i) const { return records_[static_cast<size_t>(i)]; }
  Arena* arena() { return &arena_; }

 private:
  Arena arena_;
  int* errors_ = nullptr;
  std::vector<JsonRecord*> records_;
};

}  // namespace

int LookupTopicMetaEntries(RunnelClient& client, RunnelStreamInfo* sinfo, bool setUser,
                           const StringRef* topicKeys, const StringRef* topicNames, int nTopics,
                           bool populateMaxSeqNum, RunnelTopicMetaEntry* topicEntries, int* retErrs,
                           std::vector<std::vector<int>>* unsettled) {
  // Done before the get, so a failed get still leaves one empty list per key.
  if (unsettled != nullptr) unsettled->assign(static_cast<size_t>(nTopics), {});
  FamilyGet get;
  const int cmnErr =
      get.Run(client, sinfo, setUser, topicKeys, nTopics, LookupNames().cftopicmeta());
  if (cmnErr != 0) {
    VEKT_TRACE(StreamsClient, Err, "GET operation on stream %s failed with err %s (%lld)",
               sinfo->inode()->name().c_str(), STRERROR(cmnErr), static_cast<long long>(cmnErr));
    for (int i = 0; i < nTopics; ++i) retErrs[i] = cmnErr;
    return cmnErr;
  }
  for (int i = 0; i < nTopics; ++i) {
    retErrs[i] = get.status(i);
    if (retErrs[i] != 0) {
      VEKT_TRACE(StreamsClient, Err, "GET operation for topic %s failed with err %s (%lld)",
                 Printable(topicKeys[i]), STRERROR(retErrs[i]), static_cast<long long>(retErrs[i]));
      continue;
    }
    if (get.record(i) == nullptr) {
      VEKT_TRACE(StreamsClient, Debug, "GET operation for topic %s returned empty rec",
                 Printable(topicKeys[i]));
      // The row's status was 0, so the get itself worked and the row is simply not there.
      retErrs[i] = ENOENT;
      continue;
    }
    const StringRef name = topicNames != nullptr ? topicNames[i] : StringRef();
    // The outer vector is not resized again, so this pointer holds through the decoding.
    std::vector<int>* missed = unsettled != nullptr ? &(*unsettled)[i] : nullptr;
    if (!JsonRecToTopicMeta(client, sinfo, name, get.record(i), get.arena(), &topicEntries[i],
                            populateMaxSeqNum, missed)) {
      VEKT_TRACE(StreamsClient, Err, "GET operation for topic %s returned an invalid record",
                 Printable(topicKeys[i]));
      retErrs[i] = EIO;
    }
  }
  // Zero says only that the get ran. A caller must look at each status before using its entry.
  return 0;
}

int LookupTopicMetaEntry(RunnelClient& client, RunnelStreamInfo* sinfo, bool setUser,
                         StringRef topicKey, StringRef topicName, bool populateMaxSeqNum,
                         RunnelTopicMetaEntry* topicEntry) {
  int status = 0;
  (void)LookupTopicMetaEntries(client, sinfo, setUser, &topicKey, &topicName, 1, populateMaxSeqNum,
                               topicEntry, &status);
  // The result dropped above is not lost: when the whole get fails, its error is written to every
  // status, here this one.
  return status;
}

int GetTopicMetaEntries(RunnelClient& client, RunnelStreamInfo* sinfo,
                        const StringRef* topicKeyArray, const StringRef* topicNames, int nTopics,
                        bool populateMaxSeqNum, RunnelTopicMetaEntry* entries, int* errList,
                        std::vector<std::vector<int>>* unsettled) {
  const int err = LookupTopicMetaEntries(client, sinfo, true, topicKeyArray, topicNames, nTopics,
                                         populateMaxSeqNum, entries, errList, unsettled);
  // Only a failure of the whole get is traced here; those of single rows were traced in the
  // lookup.
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetTopicMetaEntries for stream %s hit error %d",
               Printable(sinfo->streamName()), err);
  }
  return err;
}

int LookupLcStats(RunnelClient& client, RunnelStreamInfo* sinfo, StringRef topicKey,
                  StringRef topicName, RunnelTopicMetaEntry* topicEntry) {
  topicEntry->clear_lcprogress();
  // Set up before the get, so the partition ids are in place on every return below, and progress
  // left from an earlier read is gone even on an error.
  PrepareLcProgress(topicEntry);
  FamilyGet get;
  int err = get.Run(client, sinfo, true, &topicKey, 1, LookupNames().cffeedassigns());
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GET operation on stream %s failed with err %s (%lld)",
               sinfo->inode()->name().c_str(), STRERROR(err), static_cast<long long>(err));
    return err;
  }
  err = get.status(0);
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GET operation for topic %s failed with err %s (%lld)",
               Printable(topicKey), STRERROR(err), static_cast<long long>(err));
    return err;
  }
  if (get.record(0) == nullptr) {
    VEKT_TRACE(StreamsClient, Debug, "GET operation for topic %s returned empty rec",
               Printable(topicKey));
    // Unlike a missing topic row, which gives ENOENT, a missing compaction row is no error.
    return 0;
  }
  // A false result is only traced, at debug level, and the call still succeeds.
  if (!JsonRecToLcStats(topicName, get.record(0), get.arena(), topicEntry->mutable_lcprogress())) {
    VEKT_TRACE(StreamsClient, Debug,
               "GET operation for topic %s returned a recordwith none/invalid logcompaction stats",
               Printable(topicKey));
  }
  return 0;
}

}  // namespace vekt::fs
