/*
 * Turns the partition-to-owner map of an assignment document into the consumer-to-partitions form
 * that AssignInfo holds. The document is first checked and regrouped in two local vectors, and the
 * record is filled only when every partition has been read. Until then the record carries EIO, so
 * a failed decode leaves an error and no consumers.
 */
#include "stream/consumer/results/assign_doc.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/document/json_record.h"
#include "proto/runnelserver.pb.h"
#include "stream/consumer/listener.h"
#include "stream/consumer/results/assign_info.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The document's field names are the defaults declared in the proto message, read from its shared
// default instance.
const RunnelInternalDefaults& Names() { return RunnelInternalDefaults::default_instance(); }

// Partition ids have three hex digits: no topic has more partitions than this.
constexpr int64_t kMaxAssignedPartitions = 4096;

}  // namespace

int DecodeAssignment(const JsonValue* value, StringRef key, AssignInfo* info) {
  // Set before any check, so that each early return leaves the record marked as failed; it is
  // cleared after the last check.
  info->SetErr(EIO);
  JsonRecordBase* assigns =
      value != nullptr && value->IsDocument() && !value->IsArray() ? value->GetDocument() : nullptr;
  if (assigns == nullptr) {
    VEKT_TRACE(StreamsListener, Debug, "GET assign info for key %s returned empty rec",
               Printable(key));
    return EIO;
  }
  int64_t nFeeds = 0;
  if (assigns->getLong(StringRef(Names().fassignfeeds()), &nFeeds) != 0) return EIO;
  // Bounds the loop and makes the later casts to int32_t lossless. With 4096 partitions the ids
  // run from 000 to fff.
  if (nFeeds < 0 || nFeeds > kMaxAssignedPartitions) {
    VEKT_TRACE(StreamsListener, Err, "Assignment of key %s holds %lld partitions", Printable(key),
               static_cast<long long>(nFeeds));
    return EIO;
  }
  // Gathered apart first, so that a record that fails half-way holds nothing.
  std::vector<std::string> listeners;
  // Parallel to `listeners`: entry k holds the partitions of consumer k.
  std::vector<std::vector<int32_t>> partitions;
  for (int32_t i = 0; i < nFeeds; ++i) {
    char feedStr[32];
    // Partition 26 is looked up under the prefix followed by "01a".
    snprintf(feedStr, sizeof feedStr, "%s%03x", Names().keyprefixfeedid().c_str(),
             static_cast<unsigned>(i));
    const StringValue* owner = assigns->getString(StringRef(feedStr));
    if (owner == nullptr) {
      VEKT_TRACE(StreamsListener, Err, "Assignment of key %s has no owner of partition %d",
                 Printable(key), i);
      return EIO;
    }
    // The owner's client id, or the whole owner when it names none.
    const char* const ownerId = reinterpret_cast<const char*>(owner->data);
    // Consumers are listed by NUL-terminated id: one holding a NUL would pass for another.
    if (std::string_view(ownerId, owner->len).find('\0') != std::string_view::npos) {
      VEKT_TRACE(StreamsListener, Err, "Assignment of key %s has an owner id with a NUL byte",
                 Printable(key));
      return EIO;
    }
    char* extracted = nullptr;
    // Takes over the extracted id, so it is freed at the end of each pass. When extraction fails
    // this holds null and the whole owner is used.
    const std::unique_ptr<char[]> held(ListenerImpl::ExtractClientIdFromListener(
                                           ownerId, static_cast<int>(owner->len), &extracted) == 0
                                           ? extracted
                                           : nullptr);
    // Views memory that lasts for this pass at most; `listeners` stores its own copy.
    const std::string_view clientId =
        held ? std::string_view(held.get()) : std::string_view(ownerId, owner->len);
    // Consumers are numbered in order of first appearance. Owners a, b, a for partitions 0, 1, 2
    // give a with {0, 2} and b with {1}.
    size_t k = 0;
    while (k < listeners.size() && listeners[k] != clientId) ++k;
    if (k == listeners.size()) {
      listeners.emplace_back(clientId);
      partitions.emplace_back();
    }
    partitions[k].push_back(i);
  }
  info->SetErr(0);
  // The partition count is an upper bound for the consumers, as each consumer found owns at least
  // one partition. With 0 partitions no slots are made.
  info->InitListeners(static_cast<int32_t>(nFeeds));
  for (size_t k = 0; k < listeners.size(); ++k) {
    (void)info->SetListener(static_cast<int32_t>(k), StringRef(listeners[k]));
    // Lists are appended, not placed by index, so they must be added in the same order as the
    // slots are filled.
    info->AddListenerAssignment(partitions[k]);
  }
  // Lowers the count from one per partition to the consumers actually found; the spare slots stay
  // null.
  info->SetNumListeners(static_cast<int32_t>(listeners.size()));
  return 0;
}

}  // namespace vekt::fs
