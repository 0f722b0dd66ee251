// Partition buffers on a stream of the mini cluster: the range their scanner reads, the
// end-of-partition records that empty fetches queue, the references that release a paused
// partition's memory, and the position of a partition from which nothing was delivered.
#include "stream/consumer/feed/feed_buffer.h"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/arena.h"
#include "client/vek_client.h"
#include "format/document/doc_value.h"
#include "format/document/document.h"
#include "format/stream/keys.h"
#include "minicluster/fixture/mini_cluster.h"
#include "minicluster/model/cells.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "rpc/frame/program_ids.h"
#include "stream/client/runnel_client.h"
#include "stream/consumer/decode/message_decoder.h"
#include "stream/consumer/fetch/message_fetcher.h"
#include "stream/topics/topic_writes.h"
#include "table/scan/scanner.h"
#include "tests/format/support.h"
#include "tests/stream/consumer/feed_owner.h"

namespace vekt::fs {
namespace {

// Runs partition buffers against a stream "/s" with topic "t" in a mini cluster, with a test owner
// in the consumer's place that records queued errors, released bytes and closed streams. Rows
// reach a buffer's view in two ways: stored straight into the cluster for code that scans, or
// handed over as handmade fetch replies. Calls that set up, release or count references on a
// buffer run under the owner's mutex, while replies are applied without it.
class FeedBufferTest : public testing::Test {
 protected:
  FeedBufferTest() {
    stream = cluster
                 .CreateTable("/s", {.families = {{1, "default"}, {2, "topicMeta"}},
                                     .stream = true,
                                     .paths = {{2, "topicMeta"}}})[0]
                 .table();
    // The client's constructor reports through this member, which starts at -1. Setup failures
    // throw because gtest's fatal assertions cannot be used in a constructor.
    if (err != 0) throw std::runtime_error("no streams client");
    if (CreateTopicInternal(client, "/s", "t", 5, CreateTime, false, nullptr) != 0) {
      throw std::runtime_error("no topic");
    }
    // Deleting a buffer ends up here and uses the client, so every buffer has to go before the
    // client is closed.
    owner.onClose = [this](RunnelStreamInfo* sinfo, int closeErr) {
      client.CloseStream(sinfo, closeErr);
    };
  }
  ~FeedBufferTest() override {
    {
      const std::lock_guard lock(owner.mutex);
      // Drops the reference that Buffer() got for each entry. A test that has dropped it itself
      // must empty the list first, or the buffer would be released twice.
      for (FeedBuffer* fb : buffers) fb->DecRefCount();
    }
    // Runs after the block above, once the buffers have closed their streams and the mutex is free
    // again.
    client.CloseClient(nullptr);
  }

  // The encoded key owns memory that must be released by hand, so its bytes are copied into a
  // string before ReleaseMem.
  std::string Key(int feed, int64_t seq) {
    StringRef key = keys.EncodeMsgKey("t", feed, 1, seq, false);
    std::string bytes(key.view());
    key.ReleaseMem();
    return bytes;
  }
  // The key without a sequence number serves as the end of a partition's range; the first test
  // expects it as the scanner's end key.
  std::string StopKey(int feed) {
    StringRef key = keys.EncodeMsgKey("t", feed, 1);
    std::string bytes(key.view());
    key.ReleaseMem();
    return bytes;
  }
  // A row at `seq` with `count` messages at consecutive offsets, moved by `offsetDelta`.
  void PutMessages(int feed, int64_t seq, int count, int64_t offsetDelta = 0) {
    // The documents live in this arena, so it has to last until Serialize has turned them into
    // bytes.
    Arena arena;
    Document* doc = Document::Alloc(&arena, true, false);
    std::vector<DocValue*> messages;
    for (int i = 0; i < count; ++i) {
      Document* message = Document::Alloc(&arena, false, false);
      message->set("v", reinterpret_cast<const uint8_t*>("x"), 1);
      message->set("d", int64_t{0});
      // Written only when it is not zero. Without it, message i of a row lies at seq + i; with
      // -1000, a row at 1000 with one message holds offset 0.
      if (offsetDelta != 0) message->set("e", offsetDelta);
      messages.push_back(message->AsDocValue());
    }
    doc->setArray("m", messages.data(), static_cast<int>(messages.size()));
    // Kept equal to the length of the message array.
    doc->set("c", static_cast<int64_t>(count));
    doc->set("t", int8_t{2});
    doc->SetRowTs(TimeAndUniq{1000, 0});
    PutPayload(feed, seq, Serialize(doc));
  }
  // Stores any bytes as a row's value, which lets a test plant a payload that is no document at
  // all.
  void PutPayload(int feed, int64_t seq, const std::string& payload) {
    minicluster::RowRecord row;
    row.set_key(Key(feed, seq));
    row.set_puttime(1000);
    minicluster::FamilyCells cells;
    cells.columns.push_back({"", {{.time = 0, .payload = payload}}});
    minicluster::StoredFamily& family = *row.add_families();
    // Family 1 is "default" in the table made by the constructor, not the topic metadata family.
    family.set_id(1);
    family.set_cells(minicluster::WriteCells(cells));
    cluster.PutRow(stream, row);
  }
  // Opens the stream once per buffer, because deleting a buffer closes one. A null start offset
  // means that the partition has no start. The reference obtained here belongs to the list that
  // the destructor walks.
  FeedBuffer* Buffer(int feed, const int64_t* startOffset) {
    RunnelStreamInfo* sinfo = nullptr;
    if (client.OpenStreamAndCache("/s", &sinfo) != 0) throw std::runtime_error("no stream");
    const std::lock_guard lock(owner.mutex);
    buffers.push_back(owner.NewBuffer(sinfo, topic, feed, startOffset));
    return buffers.back();
  }
  // Applies a reply of the consumer's own: rows of bare keys, or none.
  void Apply(FeedBuffer* fb, const std::vector<std::string>& rowKeys) {
    ScanResponse reply;
    std::string data;
    for (const std::string& key : rowKeys) {
      // A row described by its key length alone has no family values, so the reply's data is just
      // the keys laid end to end.
      reply.add_rows()->set_keylength(static_cast<uint32_t>(key.size()));
      data += key;
    }
    iovec iov{};
    if (!data.empty()) {
      // Allocated with new[] and not freed here once it has been handed over with the reply, so
      // the local string's own storage would not do.
      iov.iov_base = new uint8_t[data.size()];
      std::memcpy(iov.iov_base, data.data(), data.size());
      iov.iov_len = data.size();
    }
    int32_t added = 0;
    // A reply without rows passes a null vector. A failed assertion returns from this helper only,
    // not from the test that called it.
    ASSERT_EQ(MessageFetcher::UpdateFeedBuffer(fb, reply, data.empty() ? nullptr : &iov,
                                               &fb->needsRefill_, &added),
              0);
  }
  // Hands out every row the buffer holds, as poll does.
  void Drain(FeedBuffer* fb) {
    // Batches that have been read through come back on this list and are the caller's to delete.
    // The loop below fetches each successor before deleting its node.
    Scanner::BufferInfo* retired = nullptr;
    ScannedRow* row = nullptr;
    int32_t freed = 0;
    while (fb->scanner_->GetRowFromBuffer(&row, &freed, &retired) == 0 && row != nullptr) {
      // Getting a row does not step past it; Advance does. The read position stays untouched, so a
      // test that needs it moved sets lastReadOff_ itself.
      fb->scanner_->Advance();
      row = nullptr;
    }
    while (retired != nullptr) delete std::exchange(retired, retired->bnext);
  }

  // Declared first, so it is built before the client and destroyed after it and the owner.
  MiniCluster cluster;
  RunnelKeyFormat keys;
  FidMsg stream;
  // Must stay above the client, whose constructor writes to it; declared below, its own
  // initialiser would overwrite the result.
  int err = -1;
  RunnelClient client{nullptr, &err, RunnelMagic::kAdmin};
  TestFeedOwner owner;
  TestFeedOwner::Topic topic;
  std::vector<FeedBuffer*> buffers;
};

// The scan begins 64 before the start, but not below 0: 100 gives 36, 65 gives 1, and both 64 and
// 10 give 0. A row is keyed by its first sequence number, so the message wanted may sit in a row
// with a smaller key.
TEST_F(FeedBufferTest, AScannerReadsFromTheRowThatMayHoldItsStart) {
  const struct {
    int64_t start;
    int64_t seq;
  } kCases[] = {{100, 36}, {10, 0}, {64, 0}, {65, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.start);
    FeedBuffer* fb = Buffer(1, &c.start);
    const std::lock_guard lock(owner.mutex);
    fb->InitNewScanner();
    ASSERT_NE(fb->scanner_, nullptr);
    EXPECT_EQ(fb->scanner_->scanReq().startkey(), Key(1, c.seq));
    EXPECT_EQ(fb->scanner_->scanReq().endkey(), StopKey(1));
    // The scanner carries the number that the configuration derives from client.id.
    EXPECT_EQ(fb->scanner_->consumerId(), owner.cfg.clientIdNum());
  }
}

TEST_F(FeedBufferTest, AnEmptyFetchQueuesOneEndOfPartitionPerReadPosition) {
  // The end-of-partition records depend on this setting; a later test shows that nothing is queued
  // without it.
  owner.cfg.SetNegativeOffsetOnEof(true);
  const int64_t start = 0;
  FeedBuffer* fb = Buffer(0, &start);
  {
    const std::lock_guard lock(owner.mutex);
    fb->InitNewScanner();
  }
  // Nothing has been read, so the read position is -1. The first empty reply queues a record and
  // remembers -1; the second finds the same position and adds nothing.
  Apply(fb, {});
  Apply(fb, {});
  ASSERT_EQ(owner.errors.size(), 1u);
  EXPECT_EQ(owner.errors[0].second, -1);
  EXPECT_EQ(owner.errors[0].first->topicFeedID(), 0);
  EXPECT_EQ(std::string(owner.errors[0].first->topicName().view()), "t");
  EXPECT_EQ(fb->lastEOFOff_, -1);

  // Rows not yet polled hold the record back; once they are, the next empty fetch queues it.
  Apply(fb, {Key(0, 0)});
  Apply(fb, {});
  EXPECT_EQ(owner.errors.size(), 1u);
  Drain(fb);
  // Draining alone does not move the position, so it is set as poll would leave it. Going from -1
  // to 0 makes the next empty reply count as a new end.
  fb->lastReadOff_ = 0;
  Apply(fb, {});
  EXPECT_EQ(owner.errors.size(), 2u);
  EXPECT_EQ(fb->lastEOFOff_, 0);
  {
    const std::lock_guard lock(owner.mutex);
    MaybeQueueEndOfPartition(fb);  // poll's own check meets the same rule
  }
  EXPECT_EQ(owner.errors.size(), 2u);

  // A full error list drops the record, and the position still counts as considered.
  while (owner.errors.size() < 100) owner.errors.emplace_back(nullptr, 5);
  // A new position, so only the full list can keep the record out.
  fb->lastReadOff_ = 7;
  Apply(fb, {});
  EXPECT_EQ(owner.errors.size(), 100u);
  EXPECT_EQ(fb->lastEOFOff_, 7);
}

// A fetcher thread applies replies while a polling thread drains the rows and checks for the end
// under the consumer mutex, as poll does: the locks keep their order, and a read position never
// gets two end-of-partition records.
TEST_F(FeedBufferTest, FetchesAndPollsMeetOnlyThroughTheirLocks) {
  owner.cfg.SetNegativeOffsetOnEof(true);
  const int64_t start = 0;
  FeedBuffer* fb = Buffer(0, &start);
  {
    const std::lock_guard lock(owner.mutex);
    fb->InitNewScanner();
  }
  constexpr int kReplies = 400;
  std::thread fetcher([&] {
    for (int i = 0; i < kReplies; ++i) {
      // Rows arrive for i = 0, 3, up to 399, which is 134 of the 400 replies; the rest are empty
      // and may each meet the end of the partition.
      if (i % 3 == 0) {
        Apply(fb, {Key(0, i)});
      } else {
        Apply(fb, {});
      }
    }
  });
  for (int round = 0; round < kReplies; ++round) {
    // Taken anew in each round, so the fetcher gets a chance at the mutex between rounds.
    const std::lock_guard lock(owner.mutex);
    Scanner::BufferInfo* retired = nullptr;
    ScannedRow* row = nullptr;
    int32_t freed = 0;
    while (fb->scanner_->GetRowFromBuffer(&row, &freed, &retired) == 0 && row != nullptr) {
      fb->scanner_->Advance();
      // Counts rows instead of real offsets; the check only needs a position that changes with
      // each row.
      ++fb->lastReadOff_;
      row = nullptr;
    }
    while (retired != nullptr) delete std::exchange(retired, retired->bnext);
    MaybeQueueEndOfPartition(fb);
  }
  // The fetcher must be done before the totals are compared.
  fetcher.join();
  const std::lock_guard lock(owner.mutex);
  // The position runs from -1 to lastReadOff_, which makes lastReadOff_ + 2 distinct values and at
  // most one record for each.
  EXPECT_LE(owner.errors.size(), static_cast<size_t>(fb->lastReadOff_ + 2));
  // The position started at -1, so adding 1 gives the rows polled: at most 400 / 3 + 1 = 134. It
  // may be fewer, as the polling rounds can end before the last replies arrive.
  EXPECT_LE(fb->lastReadOff_ + 1, kReplies / 3 + 1);
}

TEST_F(FeedBufferTest, WithoutTheSettingEmptyFetchesQueueNothing) {
  const int64_t start = 0;
  FeedBuffer* fb = Buffer(0, &start);
  {
    const std::lock_guard lock(owner.mutex);
    fb->InitNewScanner();
  }
  Apply(fb, {});
  EXPECT_TRUE(owner.errors.empty());
  // Still the initial -2, which lies below the first read position of -1, so a first end could not
  // be mistaken for one already seen.
  EXPECT_EQ(fb->lastEOFOff_, -2);
}

// A partition that is never polled asks for more only while little waits behind its reader, and
// every byte it took is counted and given back.
TEST_F(FeedBufferTest, AFarBehindPartitionStopsAskingForRowsAndReturnsWhatItHeld) {
  // Either limit must stop the refills alone. Rows of 20000 bytes stop after four replies, at
  // 80000 bytes; rows of 10 bytes stop after eight, at only 80 bytes, so there the number of
  // batches decides.
  const struct {
    const char* what;
    size_t rowBytes;
    int maxReplies;
  } kCases[] = {{"by bytes", 20000, 4}, {"by batches", 10, 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const int64_t start = 0;
    FeedBuffer* fb = Buffer(0, &start);
    {
      const std::lock_guard lock(owner.mutex);
      fb->InitNewScanner();
    }
    int64_t added = 0;
    int replies = 0;
    // Each applied reply rewrites the flag. The cap of 100 turns a buffer that never stops asking
    // into a wrong count instead of an endless loop.
    for (fb->needsRefill_ = true; fb->needsRefill_ && replies < 100; ++replies) {
      ScanResponse reply;
      reply.add_rows()->set_keylength(static_cast<uint32_t>(c.rowBytes));
      iovec iov{new uint8_t[c.rowBytes](), c.rowBytes};
      int32_t size = 0;
      ASSERT_EQ(MessageFetcher::UpdateFeedBuffer(fb, reply, &iov, &fb->needsRefill_, &size), 0);
      added += size;
    }
    EXPECT_EQ(replies, c.maxReplies);
    const std::lock_guard lock(owner.mutex);
    // The sizes reported per reply, the scanner's own count and the bytes released below must be
    // the same number, or the consumer's memory budget would drift.
    EXPECT_EQ(fb->scanner_->MemoryUsage(), added);
    // Clears what the previous row of the table released.
    owner.released = 0;
    fb->ReleaseScanner();
    EXPECT_EQ(owner.released, added);
  }
}

TEST_F(FeedBufferTest, APausedPartitionGivesItsMemoryBackWhenOnlyTheMapHoldsIt) {
  const int64_t start = 5;
  FeedBuffer* fb = Buffer(2, &start);
  EXPECT_EQ(owner.allocated, 1);
  EXPECT_EQ(topic.refCount, 2);  // the creator's and the buffer's
  {
    const std::lock_guard lock(owner.mutex);
    fb->InitNewScanner();
  }
  // Gives the scanner rows to hold, so that the later release has a size to compare.
  Apply(fb, {Key(2, 0), Key(2, 1)});
  const int32_t held = fb->scanner_->MemoryUsage();
  ASSERT_GT(held, 0);
  const std::lock_guard lock(owner.mutex);
  // Each buffer reference also counts on the topic: two more raise the topic from 2 to 4, and the
  // buffer's own count from 1 to 3.
  fb->IncRefCount();
  fb->IncRefCount();
  EXPECT_EQ(topic.refCount, 4);
  // One extra reference is left and polling is still enabled, so the scanner stays.
  fb->DecRefCount();
  EXPECT_NE(fb->scanner_, nullptr);
  fb->pollingEnabled_ = false;
  // Now the partition is paused and the count falls to 1, so the scanner and its memory go while
  // the buffer itself lives on.
  fb->DecRefCount();
  EXPECT_EQ(fb->scanner_, nullptr);
  EXPECT_EQ(owner.released, held);
  EXPECT_EQ(fb->refCount_, 1u);
  EXPECT_EQ(topic.refCount, 2);

  // The last reference deletes the buffer and closes its stream with the scanner's last error.
  fb->pollingEnabled_ = true;
  // The earlier scanner is gone, and a new one is needed to carry the error that the close should
  // report.
  fb->InitNewScanner();
  fb->scanner_->setFetchererr(ESTALE);
  fb->DecRefCount();
  // The buffer has just been deleted, so the fixture's destructor must not drop its reference
  // again.
  buffers.clear();
  EXPECT_EQ(owner.allocated, 0);
  EXPECT_EQ(topic.refCount, 1);
  ASSERT_EQ(owner.closedStreams.size(), 1u);
  EXPECT_EQ(owner.closedStreams[0].second, ESTALE);
}

TEST_F(FeedBufferTest, APositionComesFromWhatThePartitionStillStores) {
  PutMessages(0, 37, 64);  // offsets 37 to 100
  PutMessages(1, 150, 3);  // everything before 150 expired
  // A value no case can produce, so finding it afterwards proves that the position was left alone.
  const int64_t kCaller = -7;
  const struct {
    const char* what;
    int feed;
    std::optional<int64_t> start;
    int64_t lastRead;
    int64_t lastSeq;
    int lookupErr;
    int64_t position;
    bool unsettled;
    int scanErr = 0;
  } kCases[] = {
      {"delivered before", 0, 3, 41, 0, 0, 42, false},
      {"the stored start", 0, 100, -1, 0, 0, 100, false},
      {"expired up to the first stored", 1, 100, -1, 0, 0, 150, false},
      {"no start: the first stored", 1, std::nullopt, -1, 0, 0, 150, true},
      {"nothing stored: the end", 2, 100, -1, 500, 0, 501, false},
      {"nothing stored past the start", 2, 700, -1, 500, 0, 700, false},
      {"a failed end lookup: the start", 2, 100, -1, 500, EIO, 100, false},
      {"a failed end lookup, no start", 2, std::nullopt, -1, 500, EIO, kCaller, true},
      {"a failed scan: the start", 1, 100, -1, 0, 0, 100, false, EIO},
      {"a failed scan, no start", 1, std::nullopt, -1, 0, 0, kCaller, true, EIO},
  };
  // A delivered offset wins: 41 gives 42 whatever the start. Otherwise the result is the later of
  // the start and the first stored message, or with nothing stored, of the start and the last
  // sequence number plus one: 501 for a start of 100, 700 for a start of 700. When the search
  // fails, the start is used if there is one. In these cases the call returns true exactly when no
  // start was given, even if a position was found.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FeedBuffer* fb = Buffer(c.feed, c.start ? &*c.start : nullptr);
    owner.lastSeq_ = c.lastSeq;
    owner.lastSeqErr = c.lookupErr;
    owner.lastSeqLookups = 0;
    // Removes the scan failure a previous case may have planted.
    cluster.ClearRules();
    if (c.scanErr != 0) cluster.On({ProgramId::DBServer, ScanProc}).Fail(c.scanErr);
    const std::lock_guard lock(owner.mutex);
    fb->lastReadOff_ = c.lastRead;
    int64_t position = kCaller;
    EXPECT_EQ(fb->getNextSeqNum(&position), c.unsettled);
    EXPECT_EQ(position, c.position);
    // The last sequence number is looked up only when nothing was delivered and the scan found
    // nothing stored, which is partition 2 here; a failed scan does not lead to a lookup.
    EXPECT_EQ(owner.lastSeqLookups, c.feed == 2 && c.lastRead == -1 ? 1 : 0);
  }
  cluster.ClearRules();
}

TEST_F(FeedBufferTest, APositionSearchGivesUpAfterManyRowsOfEarlierMessages) {
  // Rows from offset 1000 on whose messages all lie before it: 320 are read to the end.
  for (int64_t seq = 1000; seq < 1320; ++seq) PutMessages(4, seq, 1, -1000);
  const int64_t start = 1000;
  FeedBuffer* fb = Buffer(4, &start);
  const std::lock_guard lock(owner.mutex);
  owner.lastSeq_ = 1319;
  int64_t position = -7;
  EXPECT_EQ(fb->getFirstUnexpiredRecordOffset(&position), 0);
  // No message reaches offset 1000, so the search runs off the end and takes the last sequence
  // number plus one: 1319 + 1.
  EXPECT_EQ(position, 1320);
  EXPECT_EQ(owner.lastSeqLookups, 1);
  owner.lastSeqLookups = 0;
  {
    // The guard still counts the mutex as held, so it must be locked again before the scope ends.
    owner.mutex.unlock();
    PutMessages(4, 1320, 1, -1000);
    owner.mutex.lock();
  }
  position = -7;
  // With 321 such rows the search stops before the end: it reports EAGAIN, leaves the position as
  // it was and skips the lookup.
  EXPECT_EQ(fb->getFirstUnexpiredRecordOffset(&position), EAGAIN);
  EXPECT_EQ(position, -7);
  EXPECT_EQ(owner.lastSeqLookups, 0);
  // The caller one level up treats that as any failed search and settles on the start.
  EXPECT_FALSE(fb->getNextSeqNum(&position));
  EXPECT_EQ(position, 1000);
}

// A fetch's rows are decoded as their topic asks: a change topic's values must be change frames.
TEST_F(FeedBufferTest, AChangeTopicsRowsGoThroughTheChangeDecoder) {
  PutMessages(3, 0, 1);  // the value "x" is no change frame
  RunnelStreamInfo* sinfo = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/s", &sinfo), 0);
  VekClient& vek = *sinfo->vekClient();
  // Reads the stored row back undecoded, so that the reply built below carries real bytes instead
  // of handmade ones.
  Scanner reader;
  ASSERT_EQ(
      reader.Init(vek, vek.TableStateOf(*sinfo->inode()), Key(3, 0), StopKey(3), RowConstraint()),
      0);
  ScannedRow stored;
  int got = 0;
  ASSERT_EQ(reader.Next(1, &stored, &got), 0);
  ASSERT_EQ(got, 1);
  ScanResponse reply;
  ScanRow& description = *reply.add_rows();
  description.set_keylength(static_cast<uint32_t>(stored.keyLength));
  for (int f = 0; f < stored.families; ++f) {
    FamilyValueIndex& value = *description.add_values();
    value.set_id(stored.fIds[f]);
    value.set_length(static_cast<uint32_t>(stored.fLengths[f]));
  }
  // The key and the family data lie next to each other. They are copied before the reader is
  // closed, so the later rounds do not depend on its memory.
  const std::string bytes(stored.data, stored.keyLength + stored.rowLength);
  EXPECT_EQ(reader.Close(), 0);
  client.CloseStream(sinfo, 0);

  for (const bool cdc : {false, true}) {
    SCOPED_TRACE(cdc);
    // Set before the buffer and its scanner exist; it is the only input that differs between the
    // two rounds.
    topic.cdc = cdc;
    const int64_t start = 0;
    FeedBuffer* fb = Buffer(3, &start);
    {
      const std::lock_guard lock(owner.mutex);
      fb->InitNewScanner();
    }
    // A fresh allocation per round, since each reply's memory is handed over with it.
    iovec iov{new uint8_t[bytes.size()], bytes.size()};
    std::memcpy(iov.iov_base, bytes.data(), bytes.size());
    int32_t added = 0;
    ASSERT_EQ(MessageFetcher::UpdateFeedBuffer(fb, reply, &iov, &fb->needsRefill_, &added), 0);
    EXPECT_GT(added, 0);
    ScannedRow* row = nullptr;
    Scanner::BufferInfo* retired = nullptr;
    ASSERT_EQ(fb->scanner_->GetRowFromBuffer(&row, nullptr, &retired), 0);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->stream.numMsgs, 1);
    // The same bytes decode cleanly for a plain topic and fail the row for a change topic. In both
    // rounds the value is still delivered as "x".
    EXPECT_EQ(row->err, cdc ? EIO : 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(row->stream.valueBinaryValues[0].data),
                          row->stream.valueBinaryValues[0].len),
              "x");
    while (retired != nullptr) delete std::exchange(retired, retired->bnext);
  }
}

// The message row decoder as the fetched rows of a real stream table reach it.
TEST_F(FeedBufferTest, TheMessageDecoderRefusesRowsItCannotRead) {
  PutMessages(3, 0, 2);
  PutPayload(3, 10, "\x01\x02garbage");
  {
    Arena arena;
    Document* doc = Document::Alloc(&arena, true, false);
    doc->set("c", int64_t{1});
    doc->SetRowTs(TimeAndUniq{1000, 0});
    PutPayload(3, 20, Serialize(doc));  // no message array
  }
  RunnelStreamInfo* sinfo = nullptr;
  ASSERT_EQ(client.OpenStreamAndCache("/s", &sinfo), 0);
  VekClient& vek = *sinfo->vekClient();
  TableState& table = vek.TableStateOf(*sinfo->inode());
  Scanner scanner;
  ASSERT_EQ(scanner.Init(vek, table, Key(3, 0), StopKey(3), RowConstraint()), 0);
  ScannedRow rows[8];
  int got = 0;
  // Room for eight rows, so getting three shows that the scan itself passes on the two unreadable
  // rows and leaves judging them to the decoder.
  ASSERT_EQ(scanner.Next(8, rows, &got), 0);
  ASSERT_EQ(got, 3);

  Arena arena;
  // Every case works on its own copy of the row structure. The copies share the bytes they point
  // to, so a case may replace a pointer but not write through it.
  ScannedRow good = rows[0];
  ASSERT_EQ(DecodeStreamScannedRow(table, &arena, &good), 0);
  EXPECT_EQ(good.stream.numMsgs, 2);
  EXPECT_EQ(good.stream.seq, 0);
  EXPECT_EQ(good.stream.feedId, 3);

  // A row the fetch already failed keeps its place, but no messages.
  ScannedRow failed = rows[0];
  failed.err = EIO;
  EXPECT_EQ(DecodeStreamScannedRow(table, &arena, &failed), EINVAL);
  EXPECT_EQ(failed.stream.numMsgs, 0);
  // The partition number comes from the key, so the row can still be placed though it has no
  // messages.
  EXPECT_EQ(failed.stream.feedId, 3);

  // The same families under a key that is no message key.
  std::string bytes = "plain" + std::string(rows[0].data + rows[0].keyLength, rows[0].rowLength);
  ScannedRow unkeyed = rows[0];
  unkeyed.data = bytes.data();
  // The length of "plain"; the row length stays the same, so only the key is wrong.
  unkeyed.keyLength = 5;
  EXPECT_EQ(DecodeStreamScannedRow(table, &arena, &unkeyed), EINVAL);

  ScannedRow noFamilies = rows[0];
  noFamilies.families = 0;
  EXPECT_EQ(DecodeStreamScannedRow(table, &arena, &noFamilies), EINVAL);
  ScannedRow overlong = rows[0];
  // A family that claims one byte more than the row has would be read past its end. The length
  // gets its own int in the arena, because writing through the shared pointer would also alter
  // rows[0].
  overlong.fLengths =
      new (arena.AllocateAligned(sizeof(int))) int(static_cast<int>(rows[0].rowLength) + 1);
  EXPECT_EQ(DecodeStreamScannedRow(table, &arena, &overlong), EINVAL);

  // Row 1 holds the bytes that are no document, row 2 the document without a message array.
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    ScannedRow bad = rows[i];
    EXPECT_EQ(DecodeStreamScannedRow(table, &arena, &bad), EINVAL);
    EXPECT_EQ(bad.stream.numMsgs, 0);
  }
  // Closed after the last decode, since the row copies hold pointers and not the bytes themselves.
  EXPECT_EQ(scanner.Close(), 0);
  client.CloseStream(sinfo, 0);
}

}  // namespace
}  // namespace vekt::fs
