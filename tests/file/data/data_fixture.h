// A client on a mini cluster, and file contents as strings.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file/data/read_args.h"
#include "file/data/regular_pages.h"
#include "file/data/shmem.h"
#include "tests/support/test_client.h"

namespace vekt::fs {

inline constexpr size_t KiB = 1024;
inline constexpr size_t MiB = 1024 * KiB;

// Keeps the pages that a read gives in place of the caller's, and frees them when it goes.
class FreshPages final : public ReplacedPages {
 public:
  FreshPages() = default;
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;
  ~FreshPages() {
    for (const auto& [page, shared] : pages_) shared ? shmem().FreePage(page) : FreeOnePage(page);
  }

  void Replaced(size_t, uint8_t* page, bool shared) override { pages_.emplace_back(page, shared); }
  size_t size() const { return pages_.size(); }
  uint8_t* page(size_t i) const { return pages_[i].first; }

 private:
  std::vector<std::pair<uint8_t*, bool>> pages_;
};

// Runs of text that compresses well and of noise that does not.
inline std::string MixedBytes(size_t length, uint64_t seed = 1, double noise = 0.3) {
  std::mt19937_64 random(seed);
  std::string bytes;
  while (bytes.size() < length) {
    const size_t end = std::min(length, bytes.size() + 1 + random() % (40 * KiB));
    const bool noisy = std::bernoulli_distribution(noise)(random);
    while (bytes.size() < end) bytes += noisy ? std::string(1, random()) : std::string(9, random());
    bytes.resize(end);
  }
  return bytes;
}

inline std::vector<iovec> CutAtRandom(std::string_view bytes, std::mt19937_64& random) {
  std::vector<iovec> iov;
  do {
    const size_t length = std::min<size_t>(bytes.size(), random() % (1 << (random() % 19)));
    iov.push_back({const_cast<char*>(bytes.data()), length});
    bytes.remove_prefix(length);
  } while (!bytes.empty());
  return iov;
}

// Says where two long strings differ instead of printing them.
inline testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << actual.size() << " bytes for " << expected.size() << ", differing from "
         << std::ranges::mismatch(actual, expected).in1 - actual.begin();
}

struct Storage {
  uint64_t chunkSize = 256 * KiB;
  bool dataInPrimaryFid = true;
  FileCompressionType compressor = FCT_OFF;
  bool encrypted = false;
};

class DataTest : public testing::Test {
 protected:
  void Connect(const MiniCluster::Options& options = {}, const VekClientInitParams& params = {}) {
    cluster.emplace(options);
    connection.emplace(*cluster, params);
    client = connection->get();
    // These tests run a second time with reads on the asynchronous machines.
    EXPECT_EQ(client->asyncReader() != nullptr, g_settings.useAsyncDataProcs);
    freePages_ = shmem().GetNumAvailPages();
    lostPages_ = shmem().GetNumLostPages();
    expectedLost_ = 0;
  }

  void TearDown() override {
    if (cluster) cluster->ClearRules();
    file.reset();
    connection.reset();
    EXPECT_EQ(shmem().GetNumAvailPages(), freePages_);
    // Each page kept from reuse is counted once, so that what the process holds adds up.
    EXPECT_EQ(shmem().GetNumLostPages() - lostPages_, expectedLost_);
    EXPECT_EQ(regularPages().PagesInUse(), 0);
  }

  // Makes a new file, at `path`, the one that the other methods work on.
  void MakeFile(const Storage& storage = {}, std::string_view contents = {}) {
    SetattrMsg attrs;
    attrs.set_chunksize(storage.chunkSize);
    attrs.set_datainprimaryfid(storage.dataInPrimaryFid);
    attrs.set_cancompress(storage.compressor != FCT_OFF);
    attrs.set_compressortype(storage.compressor);
    attrs.set_wiresecurityenabled(storage.encrypted);
    path = "/file" + std::to_string(++numFiles_);
    cluster->Put(path, contents, attrs);
    ASSERT_EQ(client->Open(path, &file), 0);
    cluster->ClearCalls();
  }

  // 0 or an errno.
  int Write(uint64_t offset, std::string_view bytes, const WriteOptions& options = {}) {
    const iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
    const int result = client->WriteBuffered(*file, offset, bytes.size(), {&iov, 1}, options);
    return result == static_cast<int>(bytes.size()) ? 0 : -result;
  }
  int Flush() { return file->FlushBuffers(0, /*wait=*/true); }

  // The bytes, or "error N". Fails the test if anything beyond the buffer is touched.
  std::string Read(uint64_t offset, size_t length, ReadArgs args = {}) {
    const std::string guard(2 * BlockSize, '#');
    std::string bytes = std::string(length, '?') + guard;
    std::mt19937_64 random(offset + length);
    std::vector<iovec> iov = CutAtRandom(std::string_view(bytes).substr(0, length), random);
    if (args.dirFid.cid == 0) {
      args.inode = file.get();
      FileWriter::CheckIfReadOverlapsWrite(*file, offset, offset + length - 1);
    }
    bool eof = false;
    args.startOff = offset;
    args.reqLength = length;
    args.iov = iov;
    args.eofp = &eof;
    const int result = client->ReadRPC(args);
    EXPECT_TRUE(bytes.ends_with(guard));
    if (result < 0) return Error(-result);
    EXPECT_EQ(eof, static_cast<size_t>(result) < length);
    return bytes.substr(0, result);
  }
  static std::string Error(int err) { return "error " + std::to_string(err); }
  // Pages of the segment that are never to come back to the pool.
  void ExpectPagesLost(int count) {
    freePages_ -= count;
    expectedLost_ += count;
  }

  std::optional<MiniCluster> cluster;
  std::optional<TestClient> connection;
  VekClient* client = nullptr;
  std::string path;
  InodeRef file;

 private:
  int numFiles_ = 0;
  int freePages_ = 0;
  uint64_t lostPages_ = 0;
  uint64_t expectedLost_ = 0;
};

}  // namespace vekt::fs
