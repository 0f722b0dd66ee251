/*
 * Collects the messages of one poll: their bytes go into one growing buffer, and each message is
 * described by offsets into it. A poll looks up the record of a partition, then offers messages to
 * AddMessage, which enforces the size and count limits and tells a full partition from a full set.
 * The general form places records and descriptors in an arena; the one-message form uses storage
 * inside the object. Records hold references to their feed buffers and are destroyed under the
 * consumer mutex when there is a consumer. The set is reference counted and deletes itself with
 * the last reference.
 */
#include "stream/consumer/results/result_set.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "format/stream/message_row.h"
#include "stream/config/runnel_config.h"
#include "stream/consumer/feed/feed_buffer.h"
#include "stream/topics/topic_feed.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kBufferGrowth = 131072;
// While fetch.min.bytes is at most this, a poll takes no more than this many key and value bytes
// after its first message.
constexpr uint32_t kSmallPollBytes = 131072;
constexpr size_t kReservedMessages = 256;
// What a record without a message answers for its timestamp.
constexpr int64_t kNoTimestamp = -1;

// Sums header keys and values for the limits in AddMessage; null headers count as 0.
uint32_t HeaderBytes(const StreamsRecordHeaders* headers) {
  if (headers == nullptr) return 0;
  uint32_t bytes = 0;
  for (int i = 0; i < headers->numHeaders; ++i) {
    bytes += headers->headers[i].hKey.len + headers->headers[i].hVal.len;
  }
  return bytes;
}

}  // namespace

// The partition record.

ListenerResultSetFeed::ListenerResultSetFeed(ListenerResultSet* parent, FeedBuffer* feedBuffer,
                                             bool oneMessage)
    : RunnelMagic(kConsumerRecord),
      parentResultSet_(parent),
      feedBuffer_(feedBuffer),
      isOneMessageLRSFeed_(oneMessage) {
  // Keeps the feed buffer for as long as the record lives; the destructor gives the reference
  // back.
  if (feedBuffer_ != nullptr) feedBuffer_->IncRefCount();
  if (!oneMessage) msgList_.reserve(kReservedMessages);
}

ListenerResultSetFeed::~ListenerResultSetFeed() {
  if (feedBuffer_ != nullptr) feedBuffer_->DecRefCount();
  feedBuffer_ = nullptr;
  InvalidateMagic();
}

// Also adds the message's key, value and header bytes to the partition's total, which AddMessage
// compares with the partition limit. The sizes in `info` must therefore be final when this is
// called.
void ListenerResultSetFeed::AddMessageInfo(MessageInfo* info) {
  if (isOneMessageLRSFeed_) {
    mInfo_ = info;
  } else {
    msgList_.push_back(info);
  }
  uint32_t bytes = info->keySz_ + info->valueSz_;
  for (int i = 0; i < info->numHeaders_; ++i) {
    bytes += info->headersInfo_[i].headerKeySz_ + info->headersInfo_[i].headerValSz_;
  }
  numMsgBytes_ += static_cast<int32_t>(bytes);
}

void ListenerResultSetFeed::set_error(int32_t err) {
  error_ = err;
  // An error counts towards the set's total as well, so that a poll with nothing but an error has
  // something to return once its wait is over.
  parentResultSet_->IncTotalMsgCount();
}

uint32_t ListenerResultSetFeed::getMessageCount() const {
  if (isOneMessageLRSFeed_) return mInfo_ != nullptr ? 1 : 0;
  return static_cast<uint32_t>(msgList_.size());
}

// The one-message form ignores the index and may give null. The list form throws std::out_of_range
// for an index past the end.
const MessageInfo* ListenerResultSetFeed::Message(uint32_t index) const {
  if (isOneMessageLRSFeed_) return mInfo_;
  return msgList_.at(index);
}

void ListenerResultSetFeed::GetMsgOffset(uint32_t index, int64_t* offset) const {
  const MessageInfo* m = Message(index);
  *offset = m != nullptr ? m->seq_ : 0;
}

void ListenerResultSetFeed::GetMsgTimestamp(uint32_t index, int64_t* timestamp,
                                            int32_t* type) const {
  const MessageInfo* m = Message(index);
  *timestamp = m != nullptr ? m->timestamp_ : kNoTimestamp;
  // `type` is optional; a record without a message answers with the "no timestamp" type.
  if (type != nullptr) *type = m != nullptr ? m->timestampType_ : kRunnelNoTimestampType;
}

void ListenerResultSetFeed::GetMsgEnclRowOffset(uint32_t index, int64_t* offset) const {
  const MessageInfo* m = Message(index);
  *offset = m != nullptr ? m->enclRowOffset_ : 0;
}

void ListenerResultSetFeed::GetMsgEnclRowNumMsgs(uint32_t index, int32_t* numMsgs) const {
  const MessageInfo* m = Message(index);
  *numMsgs = m != nullptr ? m->enclRowNumMsgs_ : 0;
}

// Needs a message to be present: unlike the offset and timestamp getters, this one dereferences
// without a null check. An empty key gives null and 0. The address is worked out from the offset
// on each call, since the buffer can move while the set is being filled.
void ListenerResultSetFeed::GetMsgKey(uint32_t index, const char** key, uint32_t* size) const {
  const MessageInfo& m = *Message(index);
  *size = m.keySz_;
  *key = m.keySz_ != 0 ? parentResultSet_->buf() + m.keyOff_ : nullptr;
}

void ListenerResultSetFeed::GetMsgValue(uint32_t index, const char** value, uint32_t* size) const {
  const MessageInfo& m = *Message(index);
  *size = m.valueSz_;
  *value = m.valueSz_ != 0 ? parentResultSet_->buf() + m.valueOff_ : nullptr;
}

// The returned text points into the set's buffer and is not a copy. Its size leaves out the NUL
// stored after it.
void ListenerResultSetFeed::GetMsgProducer(uint32_t index, StringRef* producer) const {
  const MessageInfo& m = *Message(index);
  *producer = m.producerSz_ != 0
                  ? StringRef(parentResultSet_->buf() + m.producerOff_, m.producerSz_)
                  : StringRef();
}

// The result set.

size_t ListenerResultSet::FeedHash::operator()(RunnelTopicFeed* feed) const {
  return static_cast<size_t>(feed->hash());
}

bool ListenerResultSet::FeedEqual::operator()(RunnelTopicFeed* a, RunnelTopicFeed* b) const {
  // Partitions compare by content, so two feed objects that name the same partition lead to the
  // same record. Feeds that are equal must also hash alike.
  return a == b || a->equals(*b);
}

ListenerResultSet::ListenerResultSet(uint32_t fetchMinBytes, uint32_t fetchPartitionSize,
                                     uint32_t fetchSize, int32_t fetchMaxMsgs,
                                     FeedBufferOwner* listener)
    : listener_(listener),
      feedToMessages_(std::make_unique<FeedTable>(127)),
      fetchMinBytes_(fetchMinBytes),
      fetchPartitionSize_(fetchPartitionSize),
      fetchSize_(fetchSize),
      fetchMaxMsgs(fetchMaxMsgs),
      arena_(std::make_unique<Arena>(ArenaDbg::TagMisc)),
      isOneMessageLRS_(false),
      needProducerInfo_(true) {
  if (listener_ != nullptr) {
    // Each set registers with its consumer here and signs off in the destructor; the two calls
    // must stay paired.
    const std::lock_guard lock(listener_->ListenerMutex());
    listener_->ResultSetCreated();
  }
}

ListenerResultSet::ListenerResultSet(FeedBufferOwner* listener, int32_t fetchMaxMsgs,
                                     char* inlineBuf, uint32_t inlineBufSize)
    : listener_(listener),
      inlineBuf_(inlineBuf),
      maxBufSz_(inlineBufSize),
      buf_(inlineBuf),
      fetchMinBytes_(static_cast<uint32_t>(listener->config().fetchMinBytes())),
      fetchPartitionSize_(static_cast<uint32_t>(listener->config().fetchMsgMaxBytesPerPartition())),
      fetchSize_(static_cast<uint32_t>(listener->config().fetchMsgMaxBytes())),
      fetchMaxMsgs(fetchMaxMsgs),
      isOneMessageLRS_(true),
      needProducerInfo_(false) {
  // The consumer must not be null in this form: the limits above were already read from its
  // configuration.
  const std::lock_guard lock(listener_->ListenerMutex());
  listener_->ResultSetCreated();
}

ListenerResultSet::~ListenerResultSet() {
  VEKT_TRACE(StreamsListener, Debug, "--- ~ListenerResultSet called ---");
  // The inline buffer belongs to the derived object and must not be deleted; one that outgrew it
  // is on the heap.
  if (buf_ != inlineBuf_) delete[] buf_;
  buf_ = nullptr;
  if (listener_ != nullptr) {
    const std::lock_guard lock(listener_->ListenerMutex());
    // Records were built by placement new in the arena, so their destructors are called by hand,
    // and before the arena goes. They drop feed buffer references, which is done here under the
    // consumer mutex.
    for (ListenerResultSetFeed* record : feedOrder_) record->~ListenerResultSetFeed();
    // Last: this may let the consumer's deletion go ahead.
    listener_->ResultSetReleased();
  } else {
    for (ListenerResultSetFeed* record : feedOrder_) record->~ListenerResultSetFeed();
  }
  feedOrder_.clear();
  feedToMessages_.reset();
  arena_.reset();
  // Cleared after the records and the table, which refer to topic feeds by pointer.
  freedTopicsFeeds_.clear();
}

ListenerResultSetFeed* ListenerResultSet::LookupOrCreateFeed(RunnelTopicFeed* topicFeed,
                                                             FeedBuffer* feedBuffer) {
  VEKT_TRACE(StreamsListener, Debug,
             "ListenerResultSet::LookupOrCreateFeed called for[%s] TopicFeedId %d",
             Printable(topicFeed->topicFullName().view()), topicFeed->topicFeedID());
  // For a known partition the existing record is returned and `feedBuffer` is ignored.
  if (auto found = feedToMessages_->find(topicFeed); found != feedToMessages_->end()) {
    return found->second;
  }
  void* place = arena_->AllocateAligned(sizeof(ListenerResultSetFeed));
  auto* record = new (place) ListenerResultSetFeed(this, feedBuffer, false);
  record->setRunnelTopicFeed(topicFeed);
  feedToMessages_->emplace(topicFeed, record);
  // The hash table has no stable order, so this list keeps the order of creation for the encoders
  // and the destructor.
  feedOrder_.push_back(record);
  return record;
}

// Appending may move the buffer, so callers keep offsets rather than pointers, and `bytes` must
// not point into the buffer itself.
void ListenerResultSet::AddBytesToBuffer(const void* bytes, uint32_t len) {
  // Computed in 64 bits so that the sum cannot wrap before it is compared.
  const uint64_t needed = static_cast<uint64_t>(curBufOff_) + len;
  if (maxBufSz_ < needed) {
    // Rounds up to a whole multiple of the growth step: 131072 needed bytes give 131072, and
    // 131073 give 262144.
    const uint64_t capacity = (needed + kBufferGrowth - 1) / kBufferGrowth * kBufferGrowth;
    char* grown = new char[capacity];
    if (curBufOff_ != 0) std::memcpy(grown, buf_, curBufOff_);
    if (buf_ != inlineBuf_) delete[] buf_;
    buf_ = grown;
    maxBufSz_ = static_cast<uint32_t>(capacity);
  }
  if (len != 0) std::memcpy(buf_ + curBufOff_, bytes, len);
  curBufOff_ += len;
}

// Returns 0 when the message was taken and ENOSPC when it was not. All limits are checked before
// anything is stored, so a refused message leaves the set unchanged. `exceededMaxBufSizep` is set
// when the set as a whole is full, and is not cleared here.
int32_t ListenerResultSet::AddMessage(ListenerResultSetFeed* resultFeed, const BinaryValue& key,
                                      const BinaryValue& value, const StringValue& producer,
                                      int64_t seq, int64_t timestamp, int32_t timestampType,
                                      const StreamsRecordHeaders* headers, int64_t enclRowOffset,
                                      int32_t enclRowNumMsgs, bool* exceededMaxBufSizep) {
  const uint64_t keyValueBytes = static_cast<uint64_t>(key.len) + value.len;
  const uint64_t msgBytes = keyValueBytes + HeaderBytes(headers);
  if (curBufOff_ > 0) {
    // With a small fetch minimum, a set holding 130000 bytes refuses a message with 2000 bytes of
    // key and value, since 132000 is over 131072. The second test uses the configured total and
    // counts headers too.
    if ((fetchMinBytes_ <= kSmallPollBytes && curBufOff_ + keyValueBytes > kSmallPollBytes) ||
        curBufOff_ + msgBytes > fetchSize_) {
      *exceededMaxBufSizep = true;
      return ENOSPC;
    }
  } else if (msgBytes > fetchSize_) {
    *exceededMaxBufSizep = true;  // taken all the same: a poll always makes progress
  }
  // A partition's first message skips this test, so one larger than the limit still gets through.
  // The flag stays untouched, because a full partition does not keep others from adding to the
  // set.
  if (resultFeed->numMsgBytes() > 0 &&
      static_cast<uint64_t>(resultFeed->numMsgBytes()) + msgBytes > fetchPartitionSize_) {
    return ENOSPC;
  }
  if (HasExceededFetchMaxMsgs()) {
    *exceededMaxBufSizep = true;
    return ENOSPC;
  }

  MessageInfo* info = nullptr;
  if (isOneMessageLRS_) {
    assert(!resultFeed->getMessageInfo());
    // The one-message form reuses a member instead of allocating; it is reset so that no field of
    // an earlier message remains.
    info = &inlineMsgInfo_;
    *info = MessageInfo{};
  } else {
    info = new (arena_->AllocateAligned(sizeof(MessageInfo))) MessageInfo{};
  }
  if (key.len != 0) {
    // The offset must be noted before the append moves `curBufOff_`. An empty key keeps size 0,
    // which the getter turns into null.
    info->keyOff_ = static_cast<int32_t>(curBufOff_);
    info->keySz_ = key.len;
    AddBytesToBuffer(key.data, key.len);
  }
  if (value.len != 0) {
    info->valueOff_ = static_cast<int32_t>(curBufOff_);
    info->valueSz_ = value.len;
    AddBytesToBuffer(value.data, value.len);
  }
  if (producer.len != 0 && needProducerInfo_) {
    const StringRef name(reinterpret_cast<const char*>(producer.data), producer.len);
    // Consecutive messages from one producer share a single copy of its name. Producers a, a, b, a
    // store three copies: a, b and a again.
    if (curProducerOffset_ == 0 || curProducer_.view() != name.view()) {
      // A copy at offset 0 is not remembered: 0 means none.
      curProducerOffset_ = static_cast<int32_t>(curBufOff_);
      // The remembered name lives in the arena, because the buffer may be replaced when it grows
      // and the next message is still compared with this name.
      char* copy = arena_->Allocate(name.size() + 1);
      std::memcpy(copy, name.data(), name.size());
      copy[name.size()] = '\0';
      curProducer_ = StringRef(copy, name.size());
      // The terminating NUL goes into the buffer too, so a three-letter name takes four bytes
      // while its recorded size stays 3.
      AddBytesToBuffer(copy, static_cast<uint32_t>(name.size() + 1));
    }
    info->producerOff_ = curProducerOffset_;
    info->producerSz_ = static_cast<uint32_t>(curProducer_.size());
  }
  if (headers != nullptr && headers->numHeaders > 0) {
    const int n = headers->numHeaders;
    MessageHeaderInfo* infos = nullptr;
    if (arena_ != nullptr) {
      infos = new (arena_->AllocateAligned(sizeof(MessageHeaderInfo) * n)) MessageHeaderInfo[n]{};
    }
    // The one-message form has no header accessor: it stores the bytes, not their descriptors.
    for (int i = 0; i < n; ++i) {
      const StreamsRecordHeader& h = headers->headers[i];
      // An empty header key or value keeps the zero offset and size from the value-initialised
      // array.
      if (h.hKey.len != 0) {
        if (infos != nullptr)
          infos[i].headerKeyOff_ = curBufOff_, infos[i].headerKeySz_ = h.hKey.len;
        AddBytesToBuffer(h.hKey.data, h.hKey.len);
      }
      if (h.hVal.len != 0) {
        if (infos != nullptr)
          infos[i].headerValOff_ = curBufOff_, infos[i].headerValSz_ = h.hVal.len;
        AddBytesToBuffer(h.hVal.data, h.hVal.len);
      }
    }
    // The count is set together with the array, so code that loops up to `numHeaders_` finds
    // descriptors to read.
    if (infos != nullptr) {
      info->numHeaders_ = n;
      info->headersInfo_ = infos;
    }
  }
  info->seq_ = seq;
  info->timestamp_ = timestamp;
  info->timestampType_ = timestampType;
  info->enclRowOffset_ = enclRowOffset;
  info->enclRowNumMsgs_ = enclRowNumMsgs;
  // Comes after the key, value and header sizes are filled in, since the record adds them up at
  // this point.
  resultFeed->AddMessageInfo(info);
  ++totalMsgCount_;
  return 0;
}

// True tells the poll to keep collecting. A set that holds nothing still answers true after the
// wait has expired, so the end of an empty poll is not decided here.
bool ListenerResultSet::ShouldWaitForMoreRows(bool waitTimeExpired) const {
  if (HasExceededFetchMaxMsgs()) return false;
  // Past the wait, a set that holds anything returns it, even records without bytes.
  if (waitTimeExpired && (curBufOff_ > 0 || totalMsgCount_ > 0)) return false;
  // No bytes to wait for still waits for a message: a poll that returned empty at once would
  // leave its caller polling in a loop.
  if (fetchMinBytes_ == 0) return curBufOff_ == 0 && totalMsgCount_ == 0;
  // With a minimum of 1000, a set of 600 bytes waits for more until the time is up, and then the
  // test above returns it as it is.
  return curBufOff_ < fetchMinBytes_;
}

void ListenerResultSet::DecRefCount() {
  // The last release runs the destructor, which takes the consumer mutex itself; the set must not
  // be touched afterwards.
  if (--refCount_ == 0) delete this;
}

void ListenerResultSet::AddFreedTopicFeed(RunnelTopicFeed* feed) {
  // Kept until the destructor clears the list, so records of this set can go on referring to the
  // feed.
  freedTopicsFeeds_.emplace_back(feed);
}

// The one-message form.

OneMessageListenerResultSet::OneMessageListenerResultSet(FeedBufferOwner* listener)
    : ListenerResultSet(listener, 1, inlineBytes_, kInlineBufSize) {
  // Points at the slot rather than a record, so the base class sees whichever record is in it
  // later, or none.
  singleRecord_ = resultFeed_;
}

OneMessageListenerResultSet::~OneMessageListenerResultSet() {
  VEKT_TRACE(StreamsListener, Debug, "--- ~OneMessageListenerResultSet called ---");
  // The record lies in this object's own storage and is not in `feedOrder_`, so the base
  // destructor would not destroy it. It has to go here, before the base part signs off from the
  // consumer.
  if (resultFeed_[0] != nullptr) {
    const std::lock_guard lock(listener_->ListenerMutex());
    DestroyRecord();
  }
}

void OneMessageListenerResultSet::DestroyRecord() {
  resultFeed_[0]->~ListenerResultSetFeed();
  // Emptying the slot keeps the destructor from destroying the same record twice.
  resultFeed_[0] = nullptr;
}

ListenerResultSetFeed* OneMessageListenerResultSet::LookupOrCreateFeed(RunnelTopicFeed* topicFeed,
                                                                       FeedBuffer* feedBuffer) {
  VEKT_TRACE(StreamsListener, Debug,
             "OneMessageListenerResultSet::LookupOrCreateFeed called for[%s] TopicFeedId %d",
             Printable(topicFeed->topicFullName().view()), topicFeed->topicFeedID());
  // There is room for one record, so a request for another partition replaces the current one.
  // That is allowed just while the record has neither a message nor an error.
  if (resultFeed_[0] != nullptr) {
    assert((resultFeed_[0]->getMessageInfo() == NULL) && (resultFeed_[0]->error() == 0));
    // Called under the consumer mutex, like the whole of poll.
    DestroyRecord();
  }
  // Built in place in the object's inline storage, which is why it is destroyed explicitly and not
  // deleted.
  resultFeed_[0] = new (inlineLRSFeed_) ListenerResultSetFeed(this, feedBuffer, true);
  resultFeed_[0]->setRunnelTopicFeed(topicFeed);
  return resultFeed_[0];
}

}  // namespace vekt::fs
