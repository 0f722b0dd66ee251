// A topic's metadata row as the streams client reads it back (stream/topics
// `DecodeTopicMetaRecord`) and a consumer's topic entry takes it in: stored documents of any bytes,
// or the writer's own row for an entry the input makes, stored and damaged. Whatever arrives, a
// refused row leaves the entry as it was; an accepted one has a maximum for each partition id, is
// written back as a row that reads as the same entry, and gives a subscribed topic exactly its
// partitions, up to the first that no message key can hold.

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "base/arena.h"
#include "format/byte_io.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "format/rowcol/decoder.h"
#include "format/stream/key_layout.h"
#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/consumer/subscription/topic_entry.h"
#include "stream/topics/topic_feed.h"
#include "stream/topics/topic_rows.h"

using namespace vekt::fs;

namespace {

constexpr int64_t kMaxSeqInit = -1;

void AppendTo(void* arg, const char* bytes, size_t len) {
  static_cast<std::string*>(arg)->append(bytes, len);
}

// The row of `te` as the table stores it; empty when the writer cannot lay it out.
std::string Stored(const RunnelTopicMetaEntry& te) {
  Arena arena;
  JsonRecord* rec = TopicMetaEntryToJsonRec(StringRef("k"), te, &arena);
  std::string bytes;
  ByteWriter out(AppendTo, &bytes);
  if (rec->getDocument()->RowColSerialize(&out, false, nullptr) != 0) return {};
  return bytes;
}

// The entry a stored row reads as; false for bytes that are no document or a refused row.
bool Read(const std::string& bytes, Arena* arena, RunnelTopicMetaEntry* te) {
  const char* copy = CopyBytesToArena(arena, bytes.data(), bytes.size());
  Document* doc = nullptr;
  if (RowColDecoder::DecodeJsonDocFromBuffer(arena, copy, static_cast<uint32_t>(bytes.size()), true,
                                             nullptr, nullptr, 0, &doc) != 0 ||
      doc->EnsureFullyDecoded() != 0) {
    return false;
  }
  auto* rec = NewInArena<JsonRecord>(arena, "k", 1, arena, false, false, false);
  rec->setDocument(doc);
  te->set_topicuniq(7);
  const std::string before = te->SerializeAsString();
  if (!DecodeTopicMetaRecord(rec, arena, kMaxSeqInit, te)) {
    FUZZ_CHECK(te->SerializeAsString() == before);
    return false;
  }
  return true;
}

// An entry as a writer may hold it, with values of any size.
RunnelTopicMetaEntry Made(FuzzedDataProvider& in) {
  RunnelTopicMetaEntry te;
  te.set_topicuniq(in.ConsumeIntegral<int32_t>());
  te.set_updateseq(in.ConsumeIntegral<int64_t>());
  te.set_isdeleted(in.ConsumeBool());
  te.set_timestamptype(in.ConsumeBool() ? CreateTime : LogAppendTime);
  for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
    te.add_feedids(in.ConsumeBool() ? in.ConsumeIntegralInRange(0, 8)
                                    : in.ConsumeIntegral<int32_t>());
  }
  if (in.ConsumeBool()) {
    RunnelTopicMetaEntryTag& tag = *te.mutable_tag();
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
      ColumnFamily& family = *tag.add_srccolumnfamilymap();
      family.set_id(in.ConsumeIntegral<int32_t>());
      family.set_name(in.ConsumeRandomLengthString(8));
      if (in.ConsumeBool()) family.set_jsonpath(in.ConsumeRandomLengthString(8));
    }
    if (in.ConsumeBool()) {
      TableUpstreamDesc& up = *tag.mutable_upstreamdesc();
      up.set_tablepath(in.ConsumeRandomLengthString(8));
      up.set_idx(in.ConsumeIntegral<uint32_t>());
      if (in.ConsumeBool()) up.set_ispaused(in.ConsumeBool());
    }
    if (in.ConsumeBool()) {
      CDCInfo& info = *tag.mutable_cdcinfo();
      info.set_version(in.ConsumeIntegral<int32_t>());
      for (int n = in.ConsumeIntegralInRange(0, 2); n > 0; --n) {
        Qualifier& q = *info.add_includefields();
        q.set_family(in.ConsumeIntegral<int32_t>());
        for (int k = in.ConsumeIntegralInRange(0, 2); k > 0; --k)
          q.add_qualifiers(in.ConsumeRandomLengthString(6));
      }
    }
  }
  return te;
}

bool KeyCanHold(int32_t id) { return id >= 0 && id <= stream_keys::kMaxFeedsPerTopic; }

// A subscribed topic takes the row's partitions by position, up to the first that no message key
// can hold, whose scan would have no bounds; a deleted row resets it.
void Subscribe(const RunnelTopicMetaEntry& te) {
  auto* topic = new ListenerTopicEntry(StringRef("/s:t"), NONE_LG_TOPIC_SUBSCRIPTION);
  topic->AcquireTopic();
  topic->UpdateTopic(&te, 0);
  if (te.isdeleted()) {
    FUZZ_CHECK(topic->nFeeds() == 0);
  } else {
    int usable = 0;
    while (usable < te.feedids_size() && KeyCanHold(te.feedids(usable))) ++usable;
    FUZZ_CHECK(topic->nFeeds() == static_cast<uint32_t>(usable));
    for (int i = 0; i < usable; ++i) {
      FUZZ_CHECK(topic->feeds()[i]->topicFeedID() == te.feedids(i));
      FUZZ_CHECK(topic->feeds()[i]->maxSeqNumAtCreate() == LatestStartOffset(kMaxSeqInit));
    }
  }
  // A consumer of chosen partitions gets those the row lists that a key can hold.
  auto* chosen = new ListenerTopicEntry(StringRef("/s:t"), EXPLICIT_FEED_SUBSCRIPTION);
  chosen->AcquireTopic();
  for (const int32_t id : te.feedids()) chosen->AddExplicitFeed(id);
  chosen->UpdateTopic(&te, 0);
  for (const RunnelTopicFeed* feed : chosen->feeds()) FUZZ_CHECK(KeyCanHold(feed->topicFeedID()));
  chosen->ReleaseTopic();
  topic->UpdateTopic(&te, EIO);
  FUZZ_CHECK(topic->nFeeds() == 0);
  topic->ReleaseTopic();
}

// Equal in what the row stores: a value read as its default is written as that default.
bool Same(const RunnelTopicMetaEntry& a, const RunnelTopicMetaEntry& b) {
  return a.topicuniq() == b.topicuniq() && a.updateseq() == b.updateseq() &&
         a.isdeleted() == b.isdeleted() && a.timestamptype() == b.timestamptype() &&
         a.feedids_size() == b.feedids_size() &&
         std::equal(a.feedids().begin(), a.feedids().end(), b.feedids().begin()) &&
         a.has_tag() == b.has_tag() && a.tag().SerializeAsString() == b.tag().SerializeAsString();
}

void Check(const std::string& bytes) {
  Arena arena;
  RunnelTopicMetaEntry te;
  if (!Read(bytes, &arena, &te)) return;
  FUZZ_CHECK(te.perfeedmaxseqnum_size() == te.feedids_size());
  for (const int64_t seq : te.perfeedmaxseqnum()) FUZZ_CHECK(seq == kMaxSeqInit);
  Subscribe(te);
  // Written back, the row reads as the same entry, but for a tag whose families the writer cannot
  // lay out readably (an empty upstream map, which the reader takes as none, drops them); from
  // then on it is stable.
  RunnelTopicMetaEntry back, again;
  Arena arena2, arena3;
  const std::string once = Stored(te);
  FUZZ_CHECK(!once.empty() && Read(once, &arena2, &back));
  const std::string twice = Stored(back);
  FUZZ_CHECK(!twice.empty() && Read(twice, &arena3, &again));
  RunnelTopicMetaEntry expected = te;
  if (te.has_tag() && !te.tag().has_upstreamdesc()) {
    expected.mutable_tag()->clear_srccolumnfamilymap();
  }
  FUZZ_CHECK(Same(back, expected) && Same(again, back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    Check(in.ConsumeRemainingBytesAsString());
    return 0;
  }
  const RunnelTopicMetaEntry made = Made(in);
  std::string bytes = Stored(made);
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0 && !bytes.empty(); --n) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1);
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0:
        bytes[at] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
        break;
      case 1:
        bytes.resize(at);
        break;
      default:
        bytes.insert(at, in.ConsumeRandomLengthString(8));
        break;
    }
  }
  Check(bytes);
  return 0;
}
