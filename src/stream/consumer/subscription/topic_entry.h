// A consumer's entry for one subscribed topic: the full name and its two parts, the partitions the
// consumer is to read, the instance id and sequence of the last applied update, and at most one
// pending group-assignment update. The entry talks to no server and creates no partition buffer:
// its callers act on the lists it returns.
//
// The entry has no lock of its own. Every change, the reference count included, is made with the
// consumer's listener lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/string_ref.h"

namespace vekt::fs {

class CfIdPathMap;
class RunnelTopicFeed;
class RunnelTopicMetaEntry;
class RunnelTopicMetaEntryTag;
class TopicSubscription;

// How the entry came to be, and so where its partitions come from. Fixed at construction; there
// is no value 2.
enum TopicSubscriptionType : int32_t {
  EXPLICIT_FEED_SUBSCRIPTION = 0,  // the row's partitions limited to explicitFeeds_
  LG_TOPIC_SUBSCRIPTION = 1,       // the group's assignment
  NONE_LG_TOPIC_SUBSCRIPTION = 3,  // every partition of the row
};

// Where the "latest" policy starts a partition whose last written offset is `lastSeq` (-1 when
// nothing was written): the first offset not yet written, so that nothing written before the
// partition was taken is delivered and nothing written after it is missed.
constexpr int64_t LatestStartOffset(int64_t lastSeq) { return lastSeq + 1; }

// One group update of one topic, as the stream's meta server sent it, less the partition ids that
// no message key can hold (outside 0 to 4095). An update that carries an error carries nothing
// else.
struct SubscriptionUpdateWorkItem {
  explicit SubscriptionUpdateWorkItem(const TopicSubscription* ts);
  ~SubscriptionUpdateWorkItem();
  SubscriptionUpdateWorkItem(const SubscriptionUpdateWorkItem&) = delete;
  SubscriptionUpdateWorkItem& operator=(const SubscriptionUpdateWorkItem&) = delete;

  std::vector<int32_t> feedArr;  // the partitions now assigned to this consumer
  int64_t updateSeqNum = 0;
  int32_t topicUniq = 0;
  bool newTopic = false;
  bool hasMetaTag = false;
  std::unique_ptr<RunnelTopicMetaEntryTag> tmeTag;  // set when hasMetaTag
  int32_t err = 0;
};

class ListenerTopicEntry {
 public:
  using FeedList = std::vector<RunnelTopicFeed*>;

  // An invalid name still makes an entry, with empty stream and topic parts.
  ListenerTopicEntry(const StringRef& streamTopicName, TopicSubscriptionType type);
  ListenerTopicEntry(const ListenerTopicEntry&) = delete;
  ListenerTopicEntry& operator=(const ListenerTopicEntry&) = delete;

  // Every holder of a pointer takes a reference; the release that brings the count to 0 deletes
  // the entry, which must then have been made with new.
  void AcquireTopic() { ++refCount_; }
  void ReleaseTopic();
  int32_t refCount() const { return refCount_; }

  // Applies a metadata row, or restores the entry when `status` is not 0 or the topic is deleted.
  void UpdateTopic(const RunnelTopicMetaEntry* row, int status);
  // Partition growth by position, for both topic kinds: the list only grows, and stops short of
  // an id that no message key can hold (outside 0 to 4095).
  void UpdateTopicForTopicSubscription(const RunnelTopicMetaEntry* row);
  // Partitions for the row's ids that are in explicitFeeds_, that a message key can hold, and
  // that are not yet in the list.
  void UpdateTopicForExplicitFeeds(const RunnelTopicMetaEntry* row);
  // Back to unresolved: no partitions, sequence and instance id 0. Keeps the explicit ids, the
  // kind, the references, the unknown-list flag and a pending update.
  void RestoreTopic();
  void AddExplicitFeed(int32_t feedId);
  // Deletes the partitions with these ids.
  void RemoveFeeds(const std::vector<int32_t>& feedIds);

  // Takes `item`. It replaces a pending update only when strictly newer; otherwise it is deleted.
  void SetUpdateWorkItem(SubscriptionUpdateWorkItem* item);
  SubscriptionUpdateWorkItem* updateWorkItem() const { return updateWorkItem_.get(); }
  bool hasWorkItem() const { return updateWorkItem_ != nullptr; }
  // What an applied update leaves to be adopted: its sequence, the topic instance and whether the
  // topic is new.
  struct Assignment {
    int64_t updateSeqNum = 0;
    int32_t topicUniq = 0;
    bool newTopic = false;
  };
  // Applies the pending update's partitions, which must exist. New partitions are appended to
  // `added` (still owned by the entry); partitions no longer assigned leave the list and go to
  // `dropped`, owned by the caller, whose names point into this entry. Returns the update's error.
  //
  // The entry keeps the sequence and instance of the assignment it had until AdoptAssignment:
  // what the application commits of the dropped partitions while it is told they go is asked
  // for under that one, and a commit queued then keeps it when it runs later. Under the new
  // sequence it could pass the group's check against a newer holder's cursor, and under a new
  // instance it would land in that instance's cursor rows.
  [[nodiscard]] int UpdateTopicFromWorkItem(FeedList* added,
                                            std::vector<std::unique_ptr<RunnelTopicFeed>>* dropped,
                                            Assignment* applied);
  void AdoptAssignment(const Assignment& applied) {
    updateSeqNum_ = applied.updateSeqNum;
    topicUniq_ = applied.topicUniq;
  }
  void resetAssignSeqNum() { updateSeqNum_ = 0; }

  const StringRef& streamTopicName() const { return streamTopicName_; }
  const StringRef& streamName() const { return streamName_; }
  const StringRef& topicName() const { return topicName_; }
  uint64_t hashCode() const { return hashCode_; }
  const FeedList& feeds() const { return feeds_; }
  uint32_t nFeeds() const { return static_cast<uint32_t>(feeds_.size()); }
  const std::vector<int32_t>& explicitFeeds() const { return explicitFeeds_; }
  int64_t updateSeqNum() const { return updateSeqNum_; }
  int32_t topicUniq() const { return topicUniq_; }
  bool IsTopicUniqInited() const { return topicUniq_ != 0; }
  bool isOnUnknownList() const { return isOnUnknownList_; }
  void setOnUnknownList(bool on) { isOnUnknownList_ = on; }
  TopicSubscriptionType type() const { return type_; }

  // Change data. The version: -1 before any metadata, 0 without change data or after a reset.
  int32_t cdcVersion() const { return cdcVersion_; }
  bool isCDC() const { return cdcVersion_ > 0; }
  bool hasBeenUpdated() const { return cdcVersion_ > 0; }
  // The source table's family ids to their names and to their document paths, from the last
  // tags applied. Shared maps: fetchers read them without the listener lock, by copy.
  CfIdPathMap* cfIdMapCfName() const;
  CfIdPathMap* cfIdMapJsonPath() const;
  int32_t cdcCfCount() const { return cdcCfCount_; }
  bool cdcIsJson() const { return cdcIsJson_; }
  // Texts the maps held before a tag replaced them, oldest first, until the next reset.
  const std::vector<std::string>& oldCfNames() const;
  const std::vector<std::string>& oldCfJsonPaths() const;
  // Empties the maps and the settings; only once no partition of the topic is fetched.
  void ResetCDCFields();
  // Adds or replaces the tag's families in the maps; its change-data settings, when it has any,
  // replace the version. Ids it lacks stay.
  void UpdateTopicCDCInfo(const RunnelTopicMetaEntryTag& tag);
  // The entry as a debug text.
  std::string toStringCDCFields() const;

 private:
  ~ListenerTopicEntry();

  // A partition over the entry's own name buffer, normalized.
  RunnelTopicFeed* NewFeed(int32_t feedId, int64_t maxSeqNumAtCreate) const;
  bool HasFeed(int32_t feedId) const;
  void DeleteFeeds();

  std::string name_;  // the entry's copy; the three names below point into it
  StringRef streamTopicName_;
  StringRef streamName_;
  StringRef topicName_;
  FeedList feeds_;  // owned
  std::vector<int32_t> explicitFeeds_;
  uint64_t hashCode_ = 0;
  int64_t updateSeqNum_ = 0;  // 0 when unresolved
  int32_t topicUniq_ = 0;     // 0 when unresolved
  int32_t refCount_ = 0;
  bool isOnUnknownList_ = false;
  const TopicSubscriptionType type_;
  std::unique_ptr<SubscriptionUpdateWorkItem> updateWorkItem_;
  struct CdcMaps;
  std::unique_ptr<CdcMaps> cdc_;  // the family maps, their retired texts, the settings
  int32_t cdcCfCount_ = 0;
  bool cdcIsJson_ = false;
  int32_t cdcVersion_ = -1;
};

}  // namespace vekt::fs
