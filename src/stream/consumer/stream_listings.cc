// The two listings of what a stream holds: its topics with their partition counts, and the
// consumer groups' partition assignments. Each is one scan of a key range of the stream's table on
// the calling thread, as the consumer's user; neither takes a lock of the consumer or touches its
// subscriptions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/arena.h"
#include "base/clock.h"
#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "file/inode/inode.h"
#include "format/document/json_record.h"
#include "format/stream/keys.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/regex_filter.h"
#include "stream/consumer/results/assign_doc.h"
#include "stream/consumer/results/assign_info.h"
#include "stream/consumer/subscription/regex_subscription.h"
#include "stream/consumer/subscription/stream_rows.h"
#include "stream/topics/topic_names.h"
#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "table/ops/op_table.h"
#include "table/scan/scanner.h"
#include "trace/error_text.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Nothing is ever set on this instance, so its getters return the defaults declared in the proto;
// ReadAssignment takes the name of the document field it asks for from here.
const RunnelInternalDefaults& ListingNames() { return RunnelInternalDefaults::default_instance(); }

// Chooses only the wording of the traces; both listings resolve their stream name by the same
// rules.
enum class Listed { kTopics, kGroups };

// Why a listing has no stream to read, in each listing's own words.
void TraceNoStream(Listed listing, const char* input) {
  // A null input gets here only when no default stream is configured, since ResolveStreamName
  // otherwise answers it with the default.
  if (input == nullptr && listing == Listed::kTopics) {
    VEKT_TRACE(StreamsListener, Err, "GetTopicsFromStream failed: stream name cannot be NULL");
    return;
  }
  if (input == nullptr) {
    VEKT_TRACE(StreamsListener, Err, "GetCursorListFromStream failed: stream name cannot be NULL");
    return;
  }
  if (listing == Listed::kTopics) {
    VEKT_TRACE(StreamsListener, Err,
               "GetTopicsFromStream failed: default stream is not set but input was %s", input);
    return;
  }
  VEKT_TRACE(StreamsListener, Err, "GetCursorListFromStream failed: Input %s is not a Vekt stream",
             input);
}

// The stream a listing reads: the input when it begins with '/', else the input as a name within
// the default stream, composed in `composed`; a null input is the default stream itself.
int ResolveStreamName(Listed listing, const RunnelConfig& config, const char* input,
                      std::string* composed, StringRef* out) {
  const StringRef defaultStream = config.consumerDefaultStreamName();
  if (input != nullptr && input[0] == '/') {
    *out = StringRef(input);
    return 0;
  }
  // Without a default stream, neither a null input nor a relative name can be resolved, so both
  // end in EINVAL.
  if (defaultStream.size() == 0) {
    TraceNoStream(listing, input);
    return EINVAL;
  }
  if (input == nullptr) {
    *out = defaultStream;
    return 0;
  }
  // With default stream "/a/s" and input "t.*" this composes "/a/s:t.*". The result is a reference
  // to `composed`, so the caller must keep that string alive and unchanged for as long as it uses
  // the name.
  composed->assign(defaultStream.view());
  *composed += ':';
  *composed += input;
  *out = StringRef(*composed);
  return 0;
}

// Whether `name` is a stream, a ':' and a topic expression (which is a pattern whatever bytes it
// holds); if so its two parts. Otherwise the whole name is a stream.
bool SplitTopicExpression(StringRef name, StringRef* stream, StringRef* expression) {
  const std::string_view n = name.view();
  // The leading '/' also guarantees that the rfind below finds one.
  if (n.size() < 2 || n[0] != '/') return false;
  const size_t slash = n.rfind('/');
  // Searching from the last '/' leaves colons in parent directories alone: in "/a:b/s:t1" the last
  // slash is at 4 and the colon at 6, giving "/a:b/s" and "t1". Later colons belong to the
  // expression, while an expression that itself holds a '/' is not split off.
  const size_t colon = n.find(':', slash);
  // A distance of 1 means that nothing stands between the slash and the colon, as in "/a/:t", so
  // there is no stream name to split off.
  if (colon == std::string_view::npos || colon - slash < 2) return false;
  const std::string_view topic = n.substr(colon + 1);
  if (topic.empty() || topic.size() > kMaxTopicNameLength || topic == "." || topic == "..") {
    return false;
  }
  *stream = StringRef(n.substr(0, colon));
  *expression = StringRef(topic);
  return true;
}

// Fills `info` with the assignment document of the row under `key`; EIO, traced, and no
// listeners when it cannot be read or does not hold a whole assignment.
int ReadAssignment(RunnelStreamInfo* sinfo, StringRef key, Arena* arena, AssignInfo* info) {
  // Set first so that each early return below leaves the record marked as failed; the caller lists
  // it even then.
  info->SetErr(EIO);
  OpTable table = sinfo->vekClient()->OpTableOf(*sinfo->inode());
  const StringRef field(ListingNames().cffeedassigns());
  int* errs = nullptr;
  JsonRecord* rec = nullptr;
  int err = jsonGet(table, arena, &key, 1, &field, 1, &errs, &rec, false);
  // A get that reports success but hands back no per-key errors counts as failed too, and is given
  // EIO for the trace.
  if (err != 0 || errs == nullptr) {
    if (err == 0) err = EIO;
    VEKT_TRACE(StreamsListener, Err, "GET operation on stream %s failed with err %s (%lld)",
               sinfo->inode()->name().c_str(), STRERROR(err), static_cast<long long>(err));
    return EIO;
  }
  // The call as a whole can succeed while the one key asked for failed, so its own slot is checked
  // as well.
  if (errs[0] != 0) {
    VEKT_TRACE(StreamsListener, Err, "GET operation for topic %s failed with err %s (%lld)",
               Printable(key), STRERROR(errs[0]), static_cast<long long>(errs[0]));
    return EIO;
  }
  return DecodeAssignment(rec != nullptr ? rec->getValue(field) : nullptr, key, info);
}

}  // namespace

// Names and counts gather in local vectors and are copied out only after the scan has ended
// without error, so a failure leaves the outputs null and the count 0. On success the caller owns
// the arrays and each name, all from new[]; with no topics the arrays are zero-length but still
// have to be freed. `topicsSizes` may be null.
int ListenerImpl::GetTopicsFromStream(JNIEnv_*, const char* streamNameInput, char*** topics,
                                      int32_t** topicsSizes, int32_t** numPartitions,
                                      uint32_t* numTopics) {
  *topics = nullptr;
  *numPartitions = nullptr;
  if (topicsSizes != nullptr) *topicsSizes = nullptr;
  *numTopics = 0;
  // Declared out here because `name`, and the `stream` and `expression` cut from it, may point
  // into it until the function returns.
  std::string composed;
  StringRef name;
  if (const int err =
          ResolveStreamName(Listed::kTopics, config(), streamNameInput, &composed, &name);
      err != 0) {
    return err;
  }
  // Stays the whole name unless the split succeeds, as a failed split writes neither part.
  StringRef stream = name;
  StringRef expression;
  std::string rowPattern;
  if (SplitTopicExpression(name, &stream, &expression)) {
    // The scanner matches row keys rather than plain topic names, so the expression is first put
    // into the key format. An empty pattern later means no filter.
    rowPattern = FormatRegexTopicName(expression, keyFormat());
  }
  RunnelStreamInfo* sinfo = nullptr;
  if (const int err = OpenStream(stream, true, &sinfo); err != 0) {
    VEKT_TRACE(StreamsListener, Err, "Cannot get inode (err %d), cannot process for stream %s", err,
               Printable(name));
    return err;
  }
  // Declared before the scanner, so the scanner is destroyed while this scope is still in force.
  const ClientUserScope user(*this);
  Scanner scanner;
  if (!rowPattern.empty()) SetRegexFilter(&scanner, StringRef(rowPattern), StringRef());
  StringRef startKey;
  StringRef endKey;
  keyFormat().EncodeTopicMetaBoundaries(&startKey, &endKey);
  int result = StartRangeScan(scanner, sinfo, startKey, endKey);
  if (result != 0) {
    VEKT_TRACE(StreamsListener, Err,
               "Cannot initialize scanner (err %d), cannot process get topic lists for stream %s",
               result, Printable(name));
    // Once OpenStream has succeeded, each way out has to pass through CloseStream with the result.
    CloseStream(sinfo, result);
    return result;
  }
  Arena arena;
  std::vector<std::string> names;
  std::vector<int32_t> partitions;
  for (;;) {
    ScannedRow row;
    int returnedRow = 0;
    // Assigns the outer `result`, which is how a scan error survives the loop; the normal end is a
    // call that returns no row and leaves it 0.
    if (result = scanner.Next(1, &row, &returnedRow); result != 0) {
      VEKT_TRACE(StreamsListener, Err, "Scanner failed to get a row with error %d", result);
      break;
    }
    if (returnedRow == 0) break;
    StringRef topicName;
    // A key in the range that is not a topic's meta key is skipped, not treated as an error.
    if (!RunnelKeyFormat::DecodeTopicMetaKey(StringRef(row.key()), &topicName)) continue;
    RunnelTopicMetaEntry topicEntry;
    // One undecodable entry fails the whole listing with EIO; the decoder's own error only selects
    // the trace.
    if (const int err = DecodeScannedTopicMeta(*this, sinfo, row, &arena, &topicEntry); err != 0) {
      result = EIO;
      if (err == EIO) {
        VEKT_TRACE(StreamsListener, Err, "Scanner operation for stream %s failed while decoding",
                   Printable(name));
        break;
      }
      VEKT_TRACE(StreamsListener, Err, "Scanner operation for stream %s returned an invalid record",
                 Printable(name));
      break;
    }
    std::string fullName(stream.view());
    fullName += ':';
    fullName.append(topicName.view());
    VEKT_TRACE(StreamsListener, Debug, "For stream %s, found topic %s with %d partitions",
               Printable(name), Printable(fullName), topicEntry.feedids_size());
    // The two vectors grow together, so index i means the same topic in both when they are copied
    // out.
    names.push_back(std::move(fullName));
    partitions.push_back(topicEntry.feedids_size());
  }
  (void)scanner.Close();
  CloseStream(sinfo, result);
  if (result != 0) return result;
  const size_t n = names.size();
  *topics = new char*[n];
  *numPartitions = new int32_t[n];
  if (topicsSizes != nullptr) *topicsSizes = new int32_t[n];
  for (size_t i = 0; i < n; ++i) {
    // The extra byte is the terminating NUL, which the reported size leaves out: "/s:t1" takes 6
    // bytes and reports 5.
    char* copy = new char[names[i].size() + 1];
    std::memcpy(copy, names[i].c_str(), names[i].size() + 1);
    (*topics)[i] = copy;
    (*numPartitions)[i] = partitions[i];
    if (topicsSizes != nullptr) (*topicsSizes)[i] = static_cast<int32_t>(names[i].size());
  }
  *numTopics = static_cast<uint32_t>(n);
  return 0;
}

// Unlike the topic listing, this hands over what it has gathered even when the scan fails midway,
// next to the error. `*assignVector` receives a heap-allocated std::vector<AssignInfo*>, and the
// caller takes over both the vector and its elements. A return before the scan has started writes
// only `*numGroups`.
int ListenerImpl::GetConsumerGroupListFromStream(JNIEnv_*, const char* streamNameInput,
                                                 const char* groupName, int32_t timeoutMs,
                                                 uint32_t* numGroups, uint32_t* assignmentSize,
                                                 void** assignVector) {
  // Taken before the stream is opened, so opening counts against the limit once a first record has
  // been read: with a limit of 100 and an opening that takes 150 ms, one record is still read
  // before the loop ends.
  const uint64_t startMs = MonotonicMillis();
  *numGroups = 0;
  std::string composed;
  StringRef name;
  if (const int err =
          ResolveStreamName(Listed::kGroups, config(), streamNameInput, &composed, &name);
      err != 0) {
    return err;
  }
  RunnelStreamInfo* sinfo = nullptr;
  if (const int err = OpenStream(name, true, &sinfo); err != 0) {
    VEKT_TRACE(StreamsListener, Err, "Cannot get inode (err %d), cannot process for stream %s", err,
               Printable(name));
    return err;
  }
  const ClientUserScope user(*this);
  Scanner scanner;
  StringRef startKey;
  StringRef endKey;
  keyFormat().EncodeTopicAssignBoundaries(&startKey, &endKey);
  int result = StartRangeScan(scanner, sinfo, startKey, endKey);
  if (result != 0) {
    VEKT_TRACE(StreamsListener, Err,
               "Cannot initialize scanner (err %d), cannot process get consumergr list for stream "
               "%s",
               result, Printable(name));
    CloseStream(sinfo, result);
    return result;
  }
  Arena arena;
  auto* assignList = new std::vector<AssignInfo*>;
  // A group has a row for each topic it is assigned, so the set counts it once while the list
  // keeps every row.
  std::set<std::string, std::less<>> groups;
  // Only a record whose document was read moves the clock on; a negative limit is none.
  const auto limit = static_cast<uint64_t>(static_cast<int64_t>(timeoutMs));
  uint64_t endMs = startMs;
  // A timeout of 0 reads nothing; -1 becomes the largest unsigned value, which the elapsed time
  // never reaches. Running out of time is no error: the result stays 0 and the list holds what was
  // read so far.
  while (timeoutMs != 0 && endMs - startMs < limit) {
    ScannedRow row;
    int returnedRow = 0;
    if (result = scanner.Next(1, &row, &returnedRow); result != 0) {
      VEKT_TRACE(StreamsListener, Err, "Scanner failed to get a row with error %d", result);
      break;
    }
    if (returnedRow == 0) break;
    // The key outlives the scanner's batch: the document get comes first.
    const std::string assignInfoKey(row.key());
    StringRef topicName;
    StringRef topicUniq;
    StringRef lgid;
    if (!keyFormat().DecodeTopicAssignKey(StringRef(assignInfoKey), &topicName, &topicUniq,
                                          &lgid)) {
      continue;
    }
    // A null group name lists all groups. After a successful decode `lgid` has to be released on
    // each path, this skip included.
    if (groupName != nullptr && lgid.view() != std::string_view(groupName)) {
      lgid.ReleaseMem();
      continue;
    }
    auto* info = new AssignInfo;
    info->CopyStream(name);
    info->CopyTopic(topicName);
    info->CopyGroupId(lgid);
    groups.emplace(lgid.view());
    // Only now, since the record and the group set both read `lgid` above.
    lgid.ReleaseMem();
    // A failed read does not end the scan or change the result; the record is listed with its
    // error and its group still counts.
    const bool read = ReadAssignment(sinfo, StringRef(assignInfoKey), &arena, info) == 0;
    assignList->push_back(info);
    if (read) endMs = MonotonicMillis();
  }
  *numGroups = static_cast<uint32_t>(groups.size());
  *assignmentSize = static_cast<uint32_t>(assignList->size());
  *assignVector = assignList;
  (void)scanner.Close();
  apiCommonFreeArenas(arena.getNext());
  CloseStream(sinfo, result);
  return result;
}

}  // namespace vekt::fs
