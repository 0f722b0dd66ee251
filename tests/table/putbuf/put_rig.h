#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/string_ref.h"
#include "cluster/settings/settings.h"
#include "file/inode/inode_tab.h"
#include "file/path/file_caches.h"
#include "file/writeback/write_queue.h"
#include "format/rowcol/encoder.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/dbserver.pb.h"
#include "table/putbuf/buffered_put.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/putbuf/put_buffer.h"
#include "table/putbuf/table_puts.h"
#include "table/tablet/table_state.h"
#include "tests/cluster/containers/cache_rig.h"
#include "tests/minicluster/table_client.h"
#include "tests/table/putbuf/unused_put_parts.h"
#include "tests/table/table_rig.h"

namespace vekt::fs {

// What the completions of some puts reported.
struct Completions {
  std::atomic<int> calls = 0;
  std::atomic<int> lastStatus = -1;
};

// A row of family 1 with one cell "c", as the stand-in reads cells. Its declared size is exact.
class TestPut : public UnusedPutParts {
 public:
  TestPut(std::string key, std::string value, uint8_t type = TYPE_PUT_ROW,
          Completions* done = nullptr, bool runnelCompactionOp = false)
      : UnusedPutParts(false, runnelCompactionOp),
        key_(std::move(key)),
        cells_(value.empty() ? "" : TableClient::Cells("c", value, 5)),
        keyRef_(key_),
        type_(type),
        done_(done) {}

  // Made as its owner keeps it: the buffer forgets it after the flush.
  static TestPut* Owned(std::string key, std::string value) {
    auto* put = new TestPut(std::move(key), std::move(value));
    put->freedDuringFlush_ = false;
    return put;
  }

  int64_t getTimeStamp() override { return 7; }
  uint8_t getType() override { return type_; }
  int getNumCells() override { return cells_.empty() ? 0 : 1; }
  int getNumFamilies() override { return cells_.empty() ? 0 : 1; }
  int getRowSize() override { return static_cast<int>(key_.size() + cells_.size()); }
  StringRef* getKey() override { return &keyRef_; }
  int encodeRow(CompressedRow* crow, BulkLoadRow*, RowColEncoder* encoder, size_t, size_t*,
                bool) override {
    if (cells_.empty()) return 0;
    FamilyValueIndex* family = crow->add_families();
    family->set_id(1);
    family->set_length(static_cast<uint32_t>(cells_.size()));
    return encoder->CopyEncodedBuffer(cells_.data(), static_cast<uint32_t>(cells_.size()));
  }
  void callBack(int status) override {
    for (TestPut* put = this; put != nullptr; put = put->next_) {
      if (put->done_ == nullptr) continue;
      put->done_->lastStatus = status;
      ++put->done_->calls;
    }
  }
  void setNext(ApiCommonPut* next) override { next_ = static_cast<TestPut*>(next); }
  bool shouldBeFreedDuringFlush() override { return freedDuringFlush_; }

  uint64_t size() { return static_cast<uint64_t>(PutSizeEstimate(*this)); }
  const std::string& key() const { return key_; }
  const std::string& cells() const { return cells_; }

 private:
  const std::string key_;
  const std::string cells_;
  StringRef keyRef_;
  const uint8_t type_;
  Completions* const done_;
  TestPut* next_ = nullptr;
  bool freedDuringFlush_ = true;
};

// A table in a mini cluster, and a client core with its put buffers.
struct PutRig {
  explicit PutRig(std::vector<std::string> splitKeys = {}, bool stream = false)
      : tablets(
            rig.cluster.CreateTable("/t", {.splitKeys = std::move(splitKeys), .stream = stream})),
        table(tablets[0].table()) {
    if (g_WriteQueue().Init(8) != 0) throw std::runtime_error("no flushers");
    // The periodic flusher runs, but a test's buffers do not grow old unless it says so.
    g_settings.putBufferPeriodicFlushInterval = 3600;
    inode = itab.CreateOrUpdate(Fid(table), TableRig::TableAttrs(), {.isTable = true});
    inode->set_name("/t");
    state = std::make_unique<TableState>(*inode, rig.core.get(), nullptr);
    caches = std::make_unique<FileCaches>(*rig.core);
    clientPuts = std::make_unique<ClientPutBuffers>(*rig.core, caches.get());
    puts = &TablePuts::Of(*state, *clientPuts);
    rig.cluster.ClearCalls();
  }
  ~PutRig() {
    rig.cluster.ClearRules();
    rig.core->threads().StopAll();
    g_settings.putBufferPeriodicFlushInterval = 3;
    EndClientPuts();
    WaitUntilNoPutBuffers();
    state.reset();
    inode = {};
  }

  // The buffers' end waits for every buffer made for the client, and a caller's list holds its
  // buffers until it flushes them: a test that an assertion ended before its flush fails here
  // rather than waiting for ever.
  void EndClientPuts() {
    std::packaged_task<void()> end([this] { clientPuts.reset(); });
    std::future<void> ended = end.get_future();
    std::thread ender(std::move(end));
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "%s: put buffers still held a minute after the test\n",
                   testing::UnitTest::GetInstance()->current_test_info()->name());
      std::abort();
    }
    ender.join();
  }

  MiniCluster& cluster() { return rig.cluster; }

  // Puts without waiting: the buffers go when they are full, old or flushed.
  int Put(TestPut* put) { return puts->PutRow(put, put->size(), false, nullptr, nullptr, true); }

  // The newest value stored for `key`, or "(none)".
  std::string Stored(const std::string& key) {
    const std::optional<minicluster::RowRecord> row = rig.cluster.Row(table, key);
    if (!row || row->families_size() == 0 || row->families(0).columns_size() == 0 ||
        row->families(0).columns(0).cells_size() == 0) {
      return "(none)";
    }
    return row->families(0).columns(0).cells(0).payload();
  }

  // The keys of every row sent so far, request by request.
  std::vector<std::vector<std::string>> SentKeys() {
    std::vector<std::vector<std::string>> sent;
    for (const MiniCluster::ObservedCall& call : rig.cluster.Calls(PutProc)) {
      const PutRequest request = call.As<PutRequest>();
      std::vector<std::string>& keys = sent.emplace_back();
      size_t offset = 0;
      for (const CompressedRow& row : request.compressedrows()) {
        keys.push_back(call.data.substr(offset, row.compressedkeylength()));
        offset += row.payloadlength();
      }
    }
    return sent;
  }

  CacheRig rig;
  std::vector<minicluster::TabletRecord> tablets;
  FidMsg table;
  InodeTab itab;
  InodeRef inode;
  std::unique_ptr<TableState> state;
  // The client's path caches, which a put answered as stale makes forget the table.
  std::unique_ptr<FileCaches> caches;
  std::unique_ptr<ClientPutBuffers> clientPuts;
  TablePuts* puts = nullptr;
};

}  // namespace vekt::fs
