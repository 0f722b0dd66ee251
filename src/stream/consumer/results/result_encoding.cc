// A poll's result as its callers receive it: C callers an array of records that keep the set
// alive, the Java binding one long array that describes partitions, messages and headers and one
// byte array of all their bytes. The Java side reads the long array as laid out here, exactly.

#include <cerrno>

#include "stream/consumer/results/result_set.h"
#include "stream/topics/topic_feed.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// These three are the numbers of values that the inserts in EncodeJniResultSet append for a
// partition, a message and a header. Change them together with those lists, or the reserved size
// no longer fits.
constexpr int64_t kPartitionLongs = 7;
constexpr int64_t kMessageLongs = 10;
constexpr int64_t kHeaderLongs = 4;

// The pair differs in how the top bit widens: Unsigned turns 0xFFFFFFFF into 4294967295, while
// Signed turns -1 into -1.
int64_t Unsigned(uint32_t v) { return static_cast<int64_t>(v); }
int64_t Signed(int32_t v) { return static_cast<int64_t>(v); }

}  // namespace

// A record counts when it has messages or an error worth reporting. ESTALE without messages is
// left out. Every encoder and ByteSize apply this same test, so their counts agree.
bool ListenerResultSet::Delivered(const ListenerResultSetFeed& record) {
  if (record.getMessageCount() > 0) return true;
  return record.error() != 0 && record.error() != ESTALE;
}

// Messages outweigh ESTALE: a record that has both is handed over with error 0. Other errors stay,
// even beside messages.
void ListenerResultSet::SettleError(ListenerResultSetFeed& record) {
  if (record.error_ == ESTALE && record.getMessageCount() > 0) record.error_ = 0;
}

// `singleRecord_` points at the one-message form's slot, not at the record, so the slot may be
// empty and is checked on its own. Otherwise the records come in the order they were created.
template <typename Fn>
void ListenerResultSet::ForEachRecord(Fn fn) const {
  if (singleRecord_ != nullptr) {
    if (*singleRecord_ != nullptr) fn(**singleRecord_);
    return;
  }
  for (ListenerResultSetFeed* record : feedOrder_) fn(*record);
}

// Counts first and fills second, because the array is taken from the arena at its exact size. Each
// delivered record adds one reference to the set, so the caller has as many references to drop as
// it has records.
void ListenerResultSet::EncodeCResultSet(ListenerResultSetFeed*** records, uint32_t* count) {
  uint32_t delivered = 0;
  ForEachRecord([&](const ListenerResultSetFeed& r) { delivered += Delivered(r) ? 1 : 0; });
  *records = nullptr;
  *count = 0;
  // With nothing to deliver the caller gets null and 0, and no reference is taken.
  if (delivered == 0) return;
  auto** array = reinterpret_cast<ListenerResultSetFeed**>(
      arena_->AllocateAligned(sizeof(ListenerResultSetFeed*) * delivered));
  uint32_t n = 0;
  ForEachRecord([&](ListenerResultSetFeed& r) {
    if (!Delivered(r)) return;
    SettleError(r);
    array[n++] = &r;
    IncRefCount();
  });
  *records = array;
  *count = n;
}

// Hands out the member slot itself as an array of one, as this form has no arena to allocate from.
// The same rule holds: one record, one reference.
void OneMessageListenerResultSet::EncodeCResultSet(ListenerResultSetFeed*** records,
                                                   uint32_t* count) {
  *records = nullptr;
  *count = 0;
  if (resultFeed_[0] == nullptr || !Delivered(*resultFeed_[0])) return;
  SettleError(*resultFeed_[0]);
  IncRefCount();
  *records = resultFeed_;
  *count = 1;
}

// The first pass sizes the long array, the second fills it. One partition with two messages, one
// of which has three headers, takes 7 + 2 * 10 + 3 * 4 = 39 longs. Stream and topic names are
// appended to the byte buffer on the way, so a second call would append them again.
PackedResult ListenerResultSet::EncodeJniResultSet() {
  int64_t numLongs = 0;
  ForEachRecord([&](const ListenerResultSetFeed& r) {
    VEKT_TRACE(StreamsListener, Debug, "Number of elements %d",
               static_cast<int>(r.getMessageCount()));
    if (!Delivered(r)) return;
    numLongs += kPartitionLongs;
    for (const MessageInfo* m : r.msgList())
      numLongs += kMessageLongs + kHeaderLongs * m->numHeaders_;
  });
  VEKT_TRACE(StreamsListener, Debug, "Allocating buffer of size %d", static_cast<int>(numLongs));
  PackedResult out;
  out.longs.reserve(static_cast<size_t>(numLongs));
  std::vector<int64_t>& l = out.longs;
  ForEachRecord([&](ListenerResultSetFeed& r) {
    if (!Delivered(r)) return;
    SettleError(r);
    RunnelTopicFeed& feed = *r.topicFeed();
    const StringRef stream = feed.streamName();
    const StringRef topic = feed.topicName();
    // The offset is taken before the append, which moves `curBufOff_`. An empty name gets offset 0
    // and length 0.
    const uint32_t streamOff = stream.size() != 0 ? curBufOff_ : 0;
    AddBytesToBuffer(stream.data(), static_cast<uint32_t>(stream.size()));
    const uint32_t topicOff = topic.size() != 0 ? curBufOff_ : 0;
    AddBytesToBuffer(topic.data(), static_cast<uint32_t>(topic.size()));
    l.insert(
        l.end(),
        {Unsigned(static_cast<uint32_t>(stream.size())), Signed(static_cast<int32_t>(streamOff)),
         Unsigned(static_cast<uint32_t>(topic.size())), Signed(static_cast<int32_t>(topicOff)),
         Signed(feed.topicFeedID()), Signed(r.error()), static_cast<int64_t>(r.getMessageCount())});
    for (const MessageInfo* m : r.msgList()) {
      l.insert(l.end(),
               {m->seq_, m->timestamp_, Signed(m->timestampType_), Unsigned(m->keySz_),
                Signed(m->keyOff_), Unsigned(m->valueSz_), Signed(m->valueOff_),
                Unsigned(m->producerSz_), Signed(m->producerOff_), Signed(m->numHeaders_)});
      // Headers follow their own message directly, so a reader needs the message's header count to
      // find where the next message starts.
      for (int h = 0; h < m->numHeaders_; ++h) {
        const MessageHeaderInfo& hi = m->headersInfo_[h];
        l.insert(l.end(),
                 {Unsigned(hi.headerKeySz_), Signed(static_cast<int32_t>(hi.headerKeyOff_)),
                  Unsigned(hi.headerValSz_), Signed(static_cast<int32_t>(hi.headerValOff_))});
      }
    }
  });
  // Read after the last append, because adding the names may have replaced the buffer.
  out.bytes = buf_;
  out.numBytes = curBufOff_;
  return out;
}

// Sums the key and value bytes of delivered records; headers, producers and names are not
// included. `numMsgs` may be null.
int32_t ListenerResultSet::ByteSize(uint32_t* numMsgs) const {
  int64_t bytes = 0;
  uint32_t msgs = 0;
  ForEachRecord([&](const ListenerResultSetFeed& r) {
    if (!Delivered(r)) return;
    msgs += r.getMessageCount();
    // A one-message record keeps its message outside `msgList()`, so it is read through its own
    // accessor.
    if (r.isOneMessageLRSFeed()) {
      if (const MessageInfo* m = r.getMessageInfo()) bytes += Unsigned(m->keySz_) + m->valueSz_;
      return;
    }
    for (const MessageInfo* m : r.msgList()) bytes += Unsigned(m->keySz_) + m->valueSz_;
  });
  if (numMsgs != nullptr) *numMsgs = msgs;
  return static_cast<int32_t>(bytes);
}

}  // namespace vekt::fs
