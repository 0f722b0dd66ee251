/*
 * Keeps a topic's partition list in step with what the server reports, from one of two sources.
 * Metadata rows go through UpdateTopic, which grows the list by position or by explicit id. Group
 * assignments are first parked by SetUpdateWorkItem, then applied by UpdateTopicFromWorkItem,
 * which splits the partitions into kept, dropped and added; AdoptAssignment must follow for the
 * new sequence and instance to count. Both sources feed the same change-data maps through
 * UpdateTopicCDCInfo. The partitions borrow the entry's name text, so the entry has to outlive
 * them.
 */
#include "stream/consumer/subscription/topic_entry.h"

#include <algorithm>
#include <sstream>

#include "base/murmur_hash.h"
#include "format/document/family_split.h"
#include "format/stream/key_layout.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_names.h"
#include "table/document/cf_id_path_map.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

// An error leaves the other fields at their defaults, so applying such an item finds no assigned
// ids and drops every partition the entry had.
SubscriptionUpdateWorkItem::SubscriptionUpdateWorkItem(const TopicSubscription* ts) {
  err = static_cast<int32_t>(ts->error());
  if (err != 0) return;
  // A partition no message key can hold has no rows to read: a scan for it would have no bounds.
  for (const int32_t id : ts->feedids()) {
    // Both ends are included, and a bad id is skipped without ending the loop: 3, 4096, 7 leaves 3
    // and 7.
    if (id >= 0 && id <= stream_keys::kMaxFeedsPerTopic) {
      feedArr.push_back(id);
    } else {
      VEKT_TRACE(StreamsListener, Err,
                 "Server assigned partition %d of topic %s, which no key can hold: it is not read",
                 id, Printable(ts->topic()));
    }
  }
  updateSeqNum = ts->assignseqnum();
  topicUniq = ts->topicuniq();
  newTopic = ts->newtopic();
  hasMetaTag = ts->has_tag();
  if (hasMetaTag) tmeTag = std::make_unique<RunnelTopicMetaEntryTag>(ts->tag());
}

// Defined here because deleting `tmeTag` needs the complete tag type, which the header only
// declares.
SubscriptionUpdateWorkItem::~SubscriptionUpdateWorkItem() = default;

// Each map is built on a pointer to the member declared above it, so `names` and `paths` must stay
// first: they are then constructed before the maps and destroyed after them.
struct ListenerTopicEntry::CdcMaps {
  IdToJsonPath names;
  IdToJsonPath paths;
  CfIdPathMap nameMap{true, &names};
  CfIdPathMap pathMap{true, &paths};
  std::vector<std::string> oldNames;
  std::vector<std::string> oldPaths;
  CDCInfo info;
};

ListenerTopicEntry::ListenerTopicEntry(const StringRef& streamTopicName, TopicSubscriptionType type)
    : name_(streamTopicName.data(), streamTopicName.size()),
      type_(type),
      cdc_(std::make_unique<CdcMaps>()) {
  // The name parts must refer to `name_`, not to the argument, whose memory belongs to the caller.
  // `name_` must not change afterwards, or these references would dangle.
  streamTopicName_ = name_.empty() ? StringRef() : StringRef(name_);
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  if (!name_.empty() && CheckFullPathIsValid(streamTopicName_, &streamSz, &topicSz) == 0) {
    GetTopicAndStreamNameFromFullPath(streamTopicName_, streamSz, topicSz, &streamName_,
                                      &topicName_);
  }
  hashCode_ = MurmurHash64A(name_.data(), static_cast<size_t>(static_cast<int32_t>(name_.size())),
                            0x7fffffff);
}

ListenerTopicEntry::~ListenerTopicEntry() {
  VEKT_TRACE(StreamsListener, Debug, "~ListenerTopicEntry before release mem: %s",
             Printable(toStringCDCFields()));
  // `feeds_` holds raw pointers, so the partitions need an explicit delete, and it comes while the
  // name they point into still exists.
  DeleteFeeds();
  updateWorkItem_.reset();
  ResetCDCFields();
}

void ListenerTopicEntry::ReleaseTopic() {
  // The count starts at 0, so a new entry must be acquired before its first release; otherwise the
  // count goes to -1 and nothing is deleted.
  if (--refCount_ == 0) delete this;
}

RunnelTopicFeed* ListenerTopicEntry::NewFeed(int32_t feedId, int64_t maxSeqNumAtCreate) const {
  // With copyMem false the partition refers to the entry's name buffer instead of holding its own
  // copy.
  auto* feed = new RunnelTopicFeed(streamTopicName_, static_cast<uint32_t>(streamName_.size()),
                                   static_cast<uint32_t>(topicName_.size()), feedId,
                                   maxSeqNumAtCreate, /*copyMem=*/false,
                                   /*cacheSendBuffer=*/false);
  feed->Normalize();
  return feed;
}

bool ListenerTopicEntry::HasFeed(int32_t feedId) const {
  return std::any_of(feeds_.begin(), feeds_.end(),
                     [feedId](RunnelTopicFeed* f) { return f->topicFeedID() == feedId; });
}

void ListenerTopicEntry::DeleteFeeds() {
  while (!feeds_.empty()) {
    delete feeds_.back();
    feeds_.pop_back();
  }
}

// Instance id 0 also means that the next group update is not taken for a recreated topic.
void ListenerTopicEntry::RestoreTopic() {
  updateSeqNum_ = 0;
  topicUniq_ = 0;
  DeleteFeeds();
  ResetCDCFields();
}

void ListenerTopicEntry::UpdateTopic(const RunnelTopicMetaEntry* row, int status) {
  // The status is tested first, so `row` is not read when the lookup failed.
  if (status != 0 || row->isdeleted()) {
    VEKT_TRACE(StreamsListener, Debug, "RestoringTopic stream %s #", Printable(streamTopicName_));
    RestoreTopic();
    return;
  }
  if (type_ == EXPLICIT_FEED_SUBSCRIPTION) {
    UpdateTopicForExplicitFeeds(row);
  } else {
    UpdateTopicForTopicSubscription(row);
  }
  updateSeqNum_ = row->updateseq();
  topicUniq_ = row->topicuniq();
  if (row->has_tag()) {
    UpdateTopicCDCInfo(row->tag());
  } else {
    // Only the version is cleared; the family maps, their count and the retired texts stay, unlike
    // after RestoreTopic.
    cdcVersion_ = 0;
  }
}

// Where "latest" starts the partition at `index`: after the row's last sequence of it (-1 for
// none written). A row whose maximum sequences are fewer than its ids is the reader's fault; the
// partitions without one start as if nothing had been written before them.
static int64_t LatestStartAt(const RunnelTopicMetaEntry* row, int index) {
  // A last sequence of 41 starts the partition at 42; a missing one counts as -1 and starts it at
  // 0.
  return LatestStartOffset(index < row->perfeedmaxseqnum_size() ? row->perfeedmaxseqnum(index)
                                                                : -1);
}

// A partition no message key can hold has no rows to read: a scan for it would have no bounds.
static bool KeyCanHold(int32_t feedId) {
  return feedId >= 0 && feedId <= stream_keys::kMaxFeedsPerTopic;
}

// The list's size is the position to resume from: with 3 partitions held and 5 ids in the row,
// only positions 3 and 4 are added. This relies on the row keeping its earlier ids in place.
void ListenerTopicEntry::UpdateTopicForTopicSubscription(const RunnelTopicMetaEntry* row) {
  // Partitions are taken by position, so the list stops short of such an id.
  for (int i = static_cast<int>(feeds_.size()); i < row->feedids_size(); ++i) {
    if (!KeyCanHold(row->feedids(i))) {
      VEKT_TRACE(StreamsListener, Err,
                 "Topic %s lists partition %d, which no key can hold: it and those after it are "
                 "not read",
                 Printable(streamTopicName_), row->feedids(i));
      // Skipping the id instead would shift the positions: for ids 0, 1, 4096, 2 the list would
      // hold three partitions, and the next row would resume at position 3 and add partition 2
      // again.
      break;
    }
    feeds_.push_back(NewFeed(row->feedids(i), LatestStartAt(row, i)));
  }
}

// With explicit ids 2 and 5 and a row listing 0, 1 and 2, only partition 2 is made; 5 waits for a
// row that lists it. `j` is the position in the row, which also finds the id's maximum sequence.
void ListenerTopicEntry::UpdateTopicForExplicitFeeds(const RunnelTopicMetaEntry* row) {
  for (int j = 0; j < row->feedids_size(); ++j) {
    const int32_t id = row->feedids(j);
    if (std::find(explicitFeeds_.begin(), explicitFeeds_.end(), id) == explicitFeeds_.end()) {
      continue;
    }
    if (KeyCanHold(id) && !HasFeed(id)) feeds_.push_back(NewFeed(id, LatestStartAt(row, j)));
  }
}

// Only records the id; the partition itself is made when a later row is applied.
void ListenerTopicEntry::AddExplicitFeed(int32_t feedId) {
  if (std::find(explicitFeeds_.begin(), explicitFeeds_.end(), feedId) == explicitFeeds_.end()) {
    explicitFeeds_.push_back(feedId);
  }
}

void ListenerTopicEntry::RemoveFeeds(const std::vector<int32_t>& feedIds) {
  // The predicate runs once for each element, so deleting inside it frees each matching partition
  // once.
  std::erase_if(feeds_, [&](RunnelTopicFeed* feed) {
    if (std::find(feedIds.begin(), feedIds.end(), feed->topicFeedID()) == feedIds.end()) {
      return false;
    }
    delete feed;
    return true;
  });
}

void ListenerTopicEntry::SetUpdateWorkItem(SubscriptionUpdateWorkItem* item) {
  // With sequence 7 pending, an item with 7 or 6 is deleted and one with 8 takes its place. The
  // caller must not touch `item` afterwards. The comparison is with the pending update, not with
  // the last one applied.
  if (updateWorkItem_ == nullptr || updateWorkItem_->updateSeqNum < item->updateSeqNum) {
    updateWorkItem_.reset(item);
  } else {
    delete item;
  }
}

int ListenerTopicEntry::UpdateTopicFromWorkItem(
    FeedList* added, std::vector<std::unique_ptr<RunnelTopicFeed>>* dropped, Assignment* applied) {
  // Moving the item out empties the pending slot, while the local keeps `assigned` valid until the
  // return.
  std::unique_ptr<SubscriptionUpdateWorkItem> item = std::move(updateWorkItem_);
  const std::vector<int32_t>& assigned = item->feedArr;
  // A new instance of the topic: the partitions that keep their ids are new partitions too, or
  // their readers would go on asking for the old instance's rows.
  const bool recreated = topicUniq_ != 0 && item->topicUniq != topicUniq_;
  // Holding 0, 1, 2 and assigned 1, 2, 3, the entry keeps 1 and 2, drops 0 and adds 3. If the
  // topic was recreated, all three old partitions are dropped and 1, 2, 3 are made anew.
  FeedList kept;
  for (RunnelTopicFeed* feed : feeds_) {
    const bool stays = !recreated && std::find(assigned.begin(), assigned.end(),
                                               feed->topicFeedID()) != assigned.end();
    if (stays) {
      kept.push_back(feed);
    } else {
      dropped->emplace_back(feed);
    }
  }
  // This must come before the HasFeed calls below: in a recreated topic the old partitions would
  // still be found under their ids, and no new ones would be made.
  feeds_ = std::move(kept);
  for (int32_t id : assigned) {
    if (HasFeed(id)) continue;
    // The work item carries no maximum sequences, so 0 is passed here, where a metadata row would
    // give its "latest" start.
    RunnelTopicFeed* feed = NewFeed(id, 0);
    feeds_.push_back(feed);
    added->push_back(feed);
  }
  applied->updateSeqNum = item->updateSeqNum;
  applied->topicUniq = item->topicUniq;
  applied->newTopic = item->newTopic;
  // An update without a tag leaves the change-data version as it was, whereas a metadata row
  // without one sets it to 0.
  if (item->err == 0 && item->hasMetaTag) UpdateTopicCDCInfo(*item->tmeTag);
  return item->err;
}

// The maps are created with the entry and only ever changed in place, so these pointers hold for
// the entry's whole life.
CfIdPathMap* ListenerTopicEntry::cfIdMapCfName() const { return &cdc_->nameMap; }
CfIdPathMap* ListenerTopicEntry::cfIdMapJsonPath() const { return &cdc_->pathMap; }
const std::vector<std::string>& ListenerTopicEntry::oldCfNames() const { return cdc_->oldNames; }
const std::vector<std::string>& ListenerTopicEntry::oldCfJsonPaths() const {
  return cdc_->oldPaths;
}

namespace {

// Stores `value` under `id` unless it is there already; a replaced text is retired.
void Put(CfIdPathMap& map, std::vector<std::string>& retired, int32_t id, const std::string& value,
         bool isPath) {
  std::string current;
  // An unchanged text stops here, so applying the same tag again retires nothing.
  if (map.LookupCopy(id, &current) && current == value) return;
  bool inserted = false;
  std::optional<std::string> replaced = map.InsertOrReplace(id, value, &inserted);
  if (!inserted || !replaced.has_value()) return;
  if (isPath) {
    VEKT_TRACE(StreamsListener, Debug, "ListenerTopicEntry replace cf %d path from %s to %s", id,
               Printable(*replaced), Printable(value));
  } else {
    VEKT_TRACE(StreamsListener, Debug, "ListenerTopicEntry replace cf %d name from %s to %s", id,
               Printable(*replaced), Printable(value));
  }
  // The move comes last because the traces above still print the old text.
  retired.push_back(std::move(*replaced));
}

std::string ListText(const std::vector<std::string>& list) {
  if (list.empty()) return {};
  std::ostringstream out;
  out << "[";
  for (const std::string& each : list) out << each << ", ";
  // The backspaces stay in the string; on a terminal they move the bracket back over the last
  // separator.
  out << "\b\b]";
  return out.str();
}

}  // namespace

void ListenerTopicEntry::UpdateTopicCDCInfo(const RunnelTopicMetaEntryTag& tag) {
  // This counts the families of the latest tag, not of the maps: after a tag with ids 1 and 2 and
  // another with 2 and 3, the maps hold three ids and the count is 2.
  cdcCfCount_ = tag.srccolumnfamilymap_size();
  for (const auto& family : tag.srccolumnfamilymap()) {
    Put(cdc_->nameMap, cdc_->oldNames, family.id(), family.name(), false);
    if (family.has_jsonpath()) {
      Put(cdc_->pathMap, cdc_->oldPaths, family.id(), family.jsonpath(), true);
      // One family with a path is enough, and later tags without paths do not undo it; only
      // ResetCDCFields does.
      cdcIsJson_ = true;
    }
  }
  if (tag.has_cdcinfo()) {
    cdc_->info = tag.cdcinfo();
    cdcVersion_ = tag.cdcinfo().version();
  }
}

// The version becomes 0 and not the initial -1, so a reset entry can be told from one that never
// had metadata.
void ListenerTopicEntry::ResetCDCFields() {
  cdc_->pathMap.Clear();
  cdc_->nameMap.Clear();
  cdc_->oldNames.clear();
  cdc_->oldPaths.clear();
  cdc_->info.Clear();
  cdcCfCount_ = 0;
  cdcIsJson_ = false;
  cdcVersion_ = 0;
}

// `needToFreeMem` is fixed text, and `hasUpdateWorkItem` prints the pending item's address, not a
// flag.
std::string ListenerTopicEntry::toStringCDCFields() const {
  std::ostringstream out;
  out << "streamName(" << streamName_.view() << ") topicName_(" << topicName_.view()
      << ") feeds count(" << feeds_.size() << ") explicitFeeds count(" << explicitFeeds_.size()
      << ") needToFreeMem(1) updateSeqNum(" << updateSeqNum_ << ") topicUniq(" << topicUniq_
      << ") refCount(" << refCount_ << ") isOnUnknownList(" << (isOnUnknownList_ ? 1 : 0)
      << ") TopicSubscriptionType(" << static_cast<int>(type_) << ") hasUpdateWorkItem("
      << static_cast<const void*>(updateWorkItem_.get()) << ") cdcCfCount(" << cdcCfCount_
      << ") cdcIsJson(" << (cdcIsJson_ ? 1 : 0)
      << ") cdcCfIdMapCfName_: " << cdc_->nameMap.ToString()
      << " cdcCfIdMapJsonPath_:" << cdc_->pathMap.ToString()
      << "\n oldCfNames_:" << ListText(cdc_->oldNames)
      << "\n oldCfJsonPaths_:" << ListText(cdc_->oldPaths) << ") cdcVersion_(" << cdcVersion_
      << ")";
  return out.str();
}

}  // namespace vekt::fs
