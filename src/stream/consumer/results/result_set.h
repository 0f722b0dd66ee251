// What one poll of a consumer returns: per contributing partition one record with its messages or
// its error, and one growing byte buffer that holds every key, value, producer name and header.
// The poll fills it message by message while the set enforces the consumer's limits; afterwards
// it is handed to C callers as an array of records (counted: the last record destroyed deletes
// the set) or packed into the Java result's two arrays and deleted.
//
// Two forms: the many-message form (the Java poll) keys records by partition identity, takes its
// objects from an arena and records producer names; the one-message form (the C poll) holds one
// record and one message in storage of its own, on a 2 KiB inline buffer, without producer names.
//
// A set belongs to the polling thread; it has no lock of its own. Each record holds a reference
// on its partition buffer, dropped under the consumer mutex when the set is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/arena.h"
#include "base/string_ref.h"
#include "format/document/field_type.h"
#include "stream/client/runnel_magic.h"

namespace vekt::fs {

class FeedBuffer;
class FeedBufferOwner;
class ListenerResultSet;
class RunnelTopicFeed;
struct StreamsRecordHeaders;

// A producer name offset that stands for none recorded.
inline constexpr int32_t kNoProducerOffset = -1001;

struct MessageHeaderInfo {
  uint32_t headerKeySz_ = 0;
  uint32_t headerKeyOff_ = 0;
  uint32_t headerValSz_ = 0;
  uint32_t headerValOff_ = 0;
};

// One message; offsets are into the set's buffer, 0 for an empty key or value.
struct MessageInfo {
  int32_t keyOff_ = 0;
  uint32_t keySz_ = 0;
  int32_t valueOff_ = 0;
  uint32_t valueSz_ = 0;
  int32_t producerOff_ = kNoProducerOffset;  // followed by a NUL that the size does not count
  uint32_t producerSz_ = 0;
  int64_t seq_ = 0;
  int64_t timestamp_ = 0;
  int32_t timestampType_ = 0;
  int32_t numHeaders_ = 0;
  MessageHeaderInfo* headersInfo_ = nullptr;
  int64_t enclRowOffset_ = 0;
  int32_t enclRowNumMsgs_ = 0;
};

// One partition of a result set: its messages in the order added, or its error. The C API's
// consumer record. Lives as long as its set.
class ListenerResultSetFeed final : public RunnelMagic {
 public:
  ListenerResultSetFeed(ListenerResultSet* parent, FeedBuffer* feedBuffer, bool oneMessage);
  // Drops the partition buffer's reference: with the consumer mutex held.
  ~ListenerResultSetFeed() override;
  ListenerResultSetFeed(const ListenerResultSetFeed&) = delete;
  ListenerResultSetFeed& operator=(const ListenerResultSetFeed&) = delete;

  void AddMessageInfo(MessageInfo* info);
  // Counts against the set's message limit, as a message does.
  void set_error(int32_t err);

  int32_t error() const { return error_; }
  MessageInfo* getMessageInfo() const { return mInfo_; }
  uint32_t getMessageCount() const;
  bool isOneMessageLRSFeed() const { return isOneMessageLRSFeed_; }
  RunnelTopicFeed* topicFeed() const { return runnelTopicFeed_; }
  ListenerResultSet* parentResultSet() const { return parentResultSet_; }
  FeedBuffer* feedBuffer() const { return feedBuffer_; }
  void setRunnelTopicFeed(RunnelTopicFeed* feed) { runnelTopicFeed_ = feed; }
  int32_t numMsgBytes() const { return numMsgBytes_; }
  const std::vector<MessageInfo*>& msgList() const { return msgList_; }

  // Message accessors. The one-message form ignores the index; the other throws
  // std::out_of_range for one at or past the count, which the C API rejects first.
  void GetMsgOffset(uint32_t index, int64_t* offset) const;
  void GetMsgTimestamp(uint32_t index, int64_t* timestamp, int32_t* type) const;
  void GetMsgEnclRowOffset(uint32_t index, int64_t* offset) const;
  void GetMsgEnclRowNumMsgs(uint32_t index, int32_t* numMsgs) const;
  // Pointers into the set's buffer, null for an empty key, value or name.
  void GetMsgKey(uint32_t index, const char** key, uint32_t* size) const;
  void GetMsgValue(uint32_t index, const char** value, uint32_t* size) const;
  void GetMsgProducer(uint32_t index, StringRef* producer) const;

 private:
  friend class ListenerResultSet;
  const MessageInfo* Message(uint32_t index) const;  // null when the record holds none

  ListenerResultSet* parentResultSet_;
  RunnelTopicFeed* runnelTopicFeed_ = nullptr;  // not owned
  FeedBuffer* feedBuffer_;                      // one reference; null for an error record
  int32_t numMsgBytes_ = 0;                     // keys, values and headers
  MessageInfo* mInfo_ = nullptr;
  const bool isOneMessageLRSFeed_;
  int32_t error_ = 0;
  std::vector<MessageInfo*> msgList_;
};

// The hand-over of a packed Java result: the long array and the byte array, the latter null when
// the poll never stored a byte.
struct PackedResult {
  std::vector<int64_t> longs;
  const char* bytes = nullptr;
  uint32_t numBytes = 0;
};

class ListenerResultSet {
 public:
  // The many-message form, with fetch.min.bytes, max.partition.fetch.bytes, fetch.max.bytes and
  // max.poll.records (-1: no limit). `listener` may be null for a set that holds no buffers.
  // A set counts itself with its consumer, taking the consumer mutex: construct and destroy it
  // without that mutex held.
  ListenerResultSet(uint32_t fetchMinBytes, uint32_t fetchPartitionSize, uint32_t fetchSize,
                    int32_t fetchMaxMsgs, FeedBufferOwner* listener);
  virtual ~ListenerResultSet();
  ListenerResultSet(const ListenerResultSet&) = delete;
  ListenerResultSet& operator=(const ListenerResultSet&) = delete;

  // The record of `topicFeed` (not owned; it must outlive the set), created on first request with
  // a reference on `feedBuffer` when that is not null.
  virtual ListenerResultSetFeed* LookupOrCreateFeed(RunnelTopicFeed* topicFeed,
                                                    FeedBuffer* feedBuffer);
  // 0, or ENOSPC with nothing stored: `*exceededMaxBufSizep` set when the whole set is full,
  // untouched when only this partition is. The first message of a set is always taken.
  [[nodiscard]] int32_t AddMessage(ListenerResultSetFeed* resultFeed, const BinaryValue& key,
                                   const BinaryValue& value, const StringValue& producer,
                                   int64_t seq, int64_t timestamp, int32_t timestampType,
                                   const StreamsRecordHeaders* headers, int64_t enclRowOffset,
                                   int32_t enclRowNumMsgs, bool* exceededMaxBufSizep);
  // Whether the poll should keep waiting; `waitTimeExpired`: its fetch.max.wait.ms has passed.
  bool ShouldWaitForMoreRows(bool waitTimeExpired) const;
  bool HasExceededFetchMaxMsgs() const {
    return fetchMaxMsgs != -1 && totalMsgCount_ >= fetchMaxMsgs;
  }
  void AddBytesToBuffer(const void* bytes, uint32_t len);

  // The records handed to C callers; the last DecRefCount deletes the set.
  void IncRefCount() { ++refCount_; }
  void DecRefCount();

  Arena* arena() { return arena_.get(); }
  void IncTotalMsgCount() { ++totalMsgCount_; }
  // Takes ownership of an identity that must live as long as the set.
  void AddFreedTopicFeed(RunnelTopicFeed* feed);

  // The delivered records: those that hold a message or an error other than ESTALE. A record
  // with messages whose fetch then met ESTALE is delivered with them and error 0: poll already
  // counted them as read. Null and 0 when there are none; the array lives with the set.
  virtual void EncodeCResultSet(ListenerResultSetFeed*** records, uint32_t* count);
  // Packs the delivered records; appends their names to the buffer, so it runs once.
  PackedResult EncodeJniResultSet();
  // Key and value bytes of the delivered records; their message count to `numMsgs` when set.
  int32_t ByteSize(uint32_t* numMsgs) const;

  uint32_t curBufOff() const { return curBufOff_; }
  uint32_t maxBufSz() const { return maxBufSz_; }
  const char* buf() const { return buf_; }
  int32_t refCount() const { return refCount_; }
  int32_t totalMsgCount() const { return totalMsgCount_; }
  bool needProducerInfo() const { return needProducerInfo_; }

 protected:
  // The one-message form: the limits from the consumer, the caller's inline buffer.
  ListenerResultSet(FeedBufferOwner* listener, int32_t fetchMaxMsgs, char* inlineBuf,
                    uint32_t inlineBufSize);

  static bool Delivered(const ListenerResultSetFeed& record);
  // Clears the ESTALE of a delivered record that holds messages.
  static void SettleError(ListenerResultSetFeed& record);
  template <typename Fn>
  void ForEachRecord(Fn fn) const;

  FeedBufferOwner* listener_;
  ListenerResultSetFeed* const* singleRecord_ = nullptr;  // the one-message form's record
  char* inlineBuf_ = nullptr;
  MessageInfo inlineMsgInfo_;

 private:
  struct FeedHash {
    size_t operator()(RunnelTopicFeed* feed) const;
  };
  struct FeedEqual {
    bool operator()(RunnelTopicFeed* a, RunnelTopicFeed* b) const;
  };
  using FeedTable =
      std::unordered_map<RunnelTopicFeed*, ListenerResultSetFeed*, FeedHash, FeedEqual>;

  std::unique_ptr<FeedTable> feedToMessages_;  // null in the one-message form
  // Records in the order they were created, so that delivery does not follow hash order.
  std::vector<ListenerResultSetFeed*> feedOrder_;
  uint32_t curBufOff_ = 0;
  uint32_t maxBufSz_ = 0;
  char* buf_ = nullptr;
  uint32_t fetchMinBytes_;
  uint32_t fetchPartitionSize_;
  uint32_t fetchSize_;
  int32_t refCount_ = 0;
  int32_t fetchMaxMsgs;
  int32_t totalMsgCount_ = 0;
  StringRef curProducer_;
  int32_t curProducerOffset_ = 0;  // 0: none remembered
  std::unique_ptr<Arena> arena_;   // null in the one-message form
  bool isOneMessageLRS_;
  bool needProducerInfo_;
  std::vector<std::unique_ptr<RunnelTopicFeed>> freedTopicsFeeds_;
};

// The C poll's set: at most one message or one error.
class OneMessageListenerResultSet final : public ListenerResultSet {
 public:
  static constexpr uint32_t kInlineBufSize = 2048;

  explicit OneMessageListenerResultSet(FeedBufferOwner* listener);
  ~OneMessageListenerResultSet() override;

  // Replaces a record that holds nothing; a record with a message or an error is a caller's
  // fault and aborts.
  ListenerResultSetFeed* LookupOrCreateFeed(RunnelTopicFeed* topicFeed,
                                            FeedBuffer* feedBuffer) override;
  void EncodeCResultSet(ListenerResultSetFeed*** records, uint32_t* count) override;
  // The array a C poll hands out, holding the handle of the record; it lives with the set.
  void** cHandles() { return cHandles_; }

 private:
  void DestroyRecord();

  char inlineBytes_[kInlineBufSize];
  alignas(ListenerResultSetFeed) unsigned char inlineLRSFeed_[sizeof(ListenerResultSetFeed)];
  ListenerResultSetFeed* resultFeed_[1] = {nullptr};
  void* cHandles_[1] = {nullptr};
};

}  // namespace vekt::fs
