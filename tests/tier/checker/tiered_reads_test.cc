// Files of seeded random bytes are offloaded by the mini cluster, some of their clusters damaged,
// and read back in random ranges through hdfsPread and the daemon's reads: each read gives the
// bytes that were written, or EIO where no good copy is left; never zeros or other bytes.
#include <gmock/gmock.h>
#include <sys/uio.h>
#include <vekt/fuse.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "minicluster/control/control.pb.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kBlock = 8192;
constexpr uint64_t kCluster = 65536;
constexpr uint64_t kChunk = 4 * kCluster;

uint64_t Seed() {
  const char* given = std::getenv("VEKT_TEST_SEED");
  return given != nullptr ? std::strtoull(given, nullptr, 10) : std::random_device()();
}

// Runs of repeated text, which compress, between runs of noise, which do not.
std::string SeededBytes(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size;) {
    const size_t run = std::min<size_t>(size - at, 1 + random() % 20000);
    const bool noise = random() % 2 == 0;
    const char base = static_cast<char>('a' + random() % 26);
    for (size_t i = 0; i < run; ++i) {
      bytes[at + i] = noise ? static_cast<char>(random()) : static_cast<char>(base + i % 5);
    }
    at += run;
  }
  return bytes;
}

// One offloaded file, and where no good copy of its bytes is left.
struct TieredFile {
  std::string path;
  std::string bytes;
  std::vector<std::pair<uint64_t, uint64_t>> lost;  // [begin, end) of file offsets.

  bool Loses(uint64_t begin, uint64_t end) const {
    return std::any_of(lost.begin(), lost.end(), [&](const auto& range) {
      return begin < range.second && range.first < end;
    });
  }
};

class TieredReads : public testing::Test {
 protected:
  TieredReads() {
    cluster.CreateVolume("cold", "/cold");
    const MiniCluster::Node gateway = cluster.StartGateway("gateway");
    minicluster::VolumeTierRecord tier;
    GatewayInfo& info = *tier.mutable_gateway();
    info.set_gatewayid(static_cast<int64_t>(gateway.id));
    IPAddress& ip = *info.add_serveraddresses();
    ip.set_host(static_cast<int32_t>(gateway.ip));
    ip.set_port(gateway.port);
    info.set_port(gateway.port);
    tier.set_ectier(true);
    tier.set_stripedepthmb(1);
    cluster.SetVolumeTier("cold", tier);
    SetattrMsg small;
    small.set_chunksize(kChunk);
    cluster.SetAttr("/cold", small);
  }
  ~TieredReads() override {
    if (fs != nullptr) {
      EXPECT_EQ(hdfsDisconnect(fs), 0);
    }
  }

  // Writes a file, offloads about two clusters in three of it (the first always), damages the
  // stripelets of a few offloaded ones and, for one, the gateway's copy too: the first block of
  // that cluster is then lost.
  TieredFile MakeFile(std::mt19937_64& random, int n, FileCompressionType ctype) {
    TieredFile file{.path = "/cold/f" + std::to_string(n)};
    file.bytes = SeededBytes(random, 100000 + random() % 800000);
    cluster.Put(file.path, file.bytes);
    minicluster::OffloadCommand offload;
    offload.set_ctype(ctype);
    std::vector<uint64_t> purged;
    for (uint64_t c = 0; c * kCluster < file.bytes.size(); ++c) {
      if (c == 0 || random() % 3 != 0) purged.push_back(c);
    }
    for (const uint64_t c : purged) {
      auto& range = *offload.add_purge();
      range.set_offset(c * kCluster);
      range.set_length(kCluster);
    }
    cluster.Offload(file.path, offload);

    minicluster::OffloadCommand damage;
    for (int k = 0; k < 3; ++k) {
      auto& range = *damage.add_corrupt();
      range.set_offset(purged[random() % purged.size()] * kCluster);
      range.set_length(1);
    }
    cluster.Offload(file.path, damage);
    minicluster::OffloadCommand lose;
    lose.set_corruptcopy(true);
    const uint64_t lost = purged[random() % purged.size()] * kCluster;
    auto& range = *lose.add_corrupt();
    range.set_offset(lost);
    range.set_length(1);
    cluster.Offload(file.path, lose);
    file.lost.push_back({lost, std::min<uint64_t>(lost + kBlock, file.bytes.size())});
    return file;
  }

  // Checks what a read of `length` at `offset` gave: `result` bytes in `got`, or -1 with `err`.
  static void Check(const TieredFile& file, uint64_t offset, uint64_t length, long result, int err,
                    const std::string& got) {
    const uint64_t end = std::min<uint64_t>(offset + length, file.bytes.size());
    if (result < 0) {
      EXPECT_EQ(err, EIO);
      EXPECT_TRUE(file.Loses(offset, end)) << "an error where every byte has a good copy";
      return;
    }
    ASSERT_LE(static_cast<uint64_t>(result), end - offset);
    EXPECT_GT(result, 0);
    EXPECT_FALSE(file.Loses(offset, offset + static_cast<uint64_t>(result)))
        << "bytes where none are left";
    EXPECT_TRUE(got.compare(0, static_cast<size_t>(result), file.bytes, offset,
                            static_cast<size_t>(result)) == 0)
        << "other bytes than were written";
  }

  MiniCluster cluster;
  hdfsFS fs = hdfsConnect("default", 0);
};

TEST_F(TieredReads, GiveTheBytesWrittenOrAnError) {
  const uint64_t seed = Seed();
  SCOPED_TRACE("VEKT_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const FileCompressionType kTypes[] = {FCT_LZ4, FCT_ZLIB, FCT_LZF, FCT_OFF};
  for (int n = 0; n < 4; ++n) {
    const TieredFile file = MakeFile(random, n, kTypes[n]);
    SCOPED_TRACE(file.path);
    hdfsFile in = hdfsOpenFile(fs, file.path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(in, nullptr);
    for (int r = 0; r < 40; ++r) {
      // Short, unaligned, across blocks, clusters and chunks.
      const uint64_t offset = random() % file.bytes.size();
      const uint64_t length = 1 + random() % (r % 4 == 0 ? 300000 : 20000);
      std::string got(length, '\x5A');
      errno = 0;
      const long result =
          hdfsPread(fs, in, static_cast<tOffset>(offset), got.data(), static_cast<tSize>(length));
      const int err = errno;
      SCOPED_TRACE("hdfsPread " + std::to_string(offset) + "+" + std::to_string(length));
      Check(file, offset, length, result, err, got);
    }
    EXPECT_EQ(hdfsCloseFile(fs, in), 0);

    FuseFid fid{};
    const FidMsg primary = cluster.Stat(file.path).fid;
    fid = {primary.cid(), primary.cinum(), primary.uniq()};
    hdfsFile ll = open_ll(fs, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    ASSERT_NE(ll, nullptr);
    for (int r = 0; r < 20; ++r) {
      const uint64_t offset = random() % file.bytes.size();
      const uint32_t length = static_cast<uint32_t>(1 + random() % 200000);
      const bool direct = r % 2 == 1;
      std::vector<iovec> iov(length / 8192 + 2, iovec{nullptr, 0});
      std::vector<void*> pages(iov.size(), nullptr);
      int count = -1, pread = -1;
      bool eof = false;
      errno = 0;
      const int n = read_ll(fs, ll, iov.data(), &count, offset, length, &eof, pages.data(), &pread,
                            0, direct ? 1 : 0);
      const int err = errno;
      std::string got;
      for (int i = 0; i < std::max(count, 0); ++i) {
        got.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      }
      if (count > 0) release_pages(ll, pages.data(), count, pread);
      SCOPED_TRACE("read_ll " + std::to_string(offset) + "+" + std::to_string(length) +
                   (direct ? " direct" : " cached"));
      Check(file, offset, length, n, err, got);
    }
    EXPECT_EQ(closefile_ll(fs, ll, false), 0);
  }
}

// What the client wrote compressed lies in the servers' block files as it came; the tier takes it
// from there and gives it back as written, for every stored form the tier may choose.
TEST_F(TieredReads, WhatTheClientWroteCompressedComesBackFromTheTier) {
  std::mt19937_64 random(29);
  const FileCompressionType kTypes[] = {FCT_LZ4, FCT_ZLIB, FCT_LZF, FCT_OFF};
  for (const FileCompressionType ctype : kTypes) {
    const std::string path = "/cold/written" + std::to_string(ctype);
    SCOPED_TRACE(path);
    const std::string bytes = SeededBytes(random, 5 * kCluster + 3000);
    hdfsFile out = hdfsOpenFile(fs, path.c_str(), O_WRONLY, 0, 0, 0);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(hdfsWrite(fs, out, bytes.data(), static_cast<tSize>(bytes.size())),
              static_cast<tSize>(bytes.size()));
    ASSERT_EQ(hdfsCloseFile(fs, out), 0);
    minicluster::OffloadCommand offload;
    offload.set_ctype(ctype);
    auto& all = *offload.add_purge();
    all.set_offset(0);
    all.set_length(bytes.size());
    ASSERT_NO_THROW(cluster.Offload(path, offload));
    cluster.ClearCalls();
    hdfsFile in = hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(in, nullptr);
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(hdfsPread(fs, in, 0, got.data(), static_cast<tSize>(got.size())),
              static_cast<tSize>(got.size()));
    EXPECT_TRUE(got == bytes) << "other bytes than were written";
    EXPECT_GT(cluster.Count({FileServerProgramId, FileClusterScanProc}), 0u) << "not from the tier";
    EXPECT_EQ(hdfsCloseFile(fs, in), 0);
  }
}

// The strategies after the first, each forced by a fault on the way, still give the bytes.
TEST_F(TieredReads, FaultsOnTheWayStillGiveTheBytes) {
  std::mt19937_64 random(71);
  const std::string bytes = SeededBytes(random, 6 * kCluster);
  cluster.Put("/cold/faults", bytes);
  minicluster::OffloadCommand offload;
  auto& all = *offload.add_purge();
  all.set_offset(0);
  all.set_length(bytes.size());
  cluster.Offload("/cold/faults", offload);
  std::vector<uint32_t> stripelets;
  for (const std::string& name : cluster.List("/.tier")) {
    stripelets.push_back(cluster.Stat("/.tier/" + name).fid.cinum());
  }
  const auto isStripelet = [stripelets](const ReadFileRequest& request) {
    return std::count(stripelets.begin(), stripelets.end(), request.fid().cinum()) > 0;
  };
  const MiniCluster::Proc kScan(FileServerProgramId, FileClusterScanProc);
  const MiniCluster::Proc kGatewayRead(FERRYGatewayServerProgramId, ferrygateway::VcdDataReadProc);

  const struct {
    const char* name;
    std::function<void()> fault;
    MiniCluster::Proc counted;
    size_t atLeast;  // Calls of `counted` that the read made.
  } kCases[] = {
      // Tokens that the nodes' clock has seen expire are refused, and fetched again.
      {"expired tokens", [&] { cluster.AdvanceTime(2 * 3600); }, kScan, 2},
      // Stripelets that cannot be read: the gateway reads them, after answering EAGAIN.
      {"stripelets unreadable, a busy gateway",
       [&] {
         cluster.On(FileReadMCProc).If<ReadFileRequest>(isStripelet).Fail(EIO);
         cluster.On(kGatewayRead).Times(2).Fail(EAGAIN);
       },
       kGatewayRead, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    hdfsFile in = hdfsOpenFile(fs, "/cold/faults", O_RDONLY, 0, 0, 0);
    ASSERT_NE(in, nullptr);
    std::string got(100000, '\0');
    ASSERT_EQ(hdfsPread(fs, in, 1000, got.data(), 100000), 100000);
    // The read-ahead that the read set off fetches the next chunks' tokens meanwhile; a read of
    // the same blocks again sets off none.
    for (size_t scans = SIZE_MAX; scans != cluster.Count(kScan);) {
      scans = cluster.Count(kScan);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    cluster.ClearCalls();
    ASSERT_EQ(hdfsPread(fs, in, 1000, got.data(), 100000), 100000);
    EXPECT_EQ(cluster.Count(kScan), 0u) << "the tokens are not kept";
    c.fault();
    cluster.ClearCalls();
    std::fill(got.begin(), got.end(), '\0');
    EXPECT_EQ(hdfsPread(fs, in, 1000, got.data(), 100000), 100000);
    EXPECT_TRUE(got == bytes.substr(1000, 100000));
    EXPECT_GE(cluster.Count(c.counted), c.atLeast);
    EXPECT_EQ(hdfsCloseFile(fs, in), 0);
    cluster.ClearRules();
  }
}

// Another client's write brings an offloaded cluster back to the file server, and the tier's copy
// of it is stale from then on: a first client that still holds the file, and had read the cluster
// from the tier, reads the new bytes at once, through the handle it kept and through a fresh open,
// as it does for a file that was never offloaded.
TEST_F(TieredReads, AnotherClientsWriteShowsAtOnce) {
  constexpr uint64_t kSize = 3'000'000, kAt = 1'234'567, kWritten = 613;
  constexpr uint64_t kFrom = kAt / kBlock * kBlock - kBlock, kLength = 5 * kBlock;
  std::mt19937_64 random(107);
  for (const bool offloaded : {true, false}) {
    SCOPED_TRACE(offloaded ? "offloaded" : "never offloaded");
    const std::string path = offloaded ? "/cold/offloaded" : "/cold/kept";
    std::string bytes = SeededBytes(random, kSize);
    cluster.Put(path, bytes);
    if (offloaded) {
      minicluster::OffloadCommand offload;
      auto& all = *offload.add_purge();
      all.set_offset(0);
      all.set_length(kSize);
      cluster.Offload(path, offload);
    }
    const FidMsg primary = cluster.Stat(path).fid;
    FuseFid fid{primary.cid(), primary.cinum(), primary.uniq()};

    hdfsFS reader = hdfsConnectNewInstance("default", 0);
    ASSERT_NE(reader, nullptr);
    hdfsFile kept = hdfsOpenFile(reader, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(kept, nullptr);
    hdfsFile keptLl =
        open_ll(reader, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    ASSERT_NE(keptLl, nullptr);
    const auto pread = [&](hdfsFile in) {
      std::string got(kLength, '\x5A');
      const tSize n = hdfsPread(reader, in, kFrom, got.data(), static_cast<tSize>(kLength));
      got.resize(static_cast<size_t>(std::max<tSize>(n, 0)));
      return got;
    };
    const auto readLl = [&](hdfsFile in, bool direct) {
      std::vector<iovec> iov(kLength / kBlock + 2, iovec{nullptr, 0});
      std::vector<void*> pages(iov.size(), nullptr);
      int count = 0, kind = 0;
      bool eof = false;
      const int n = read_ll(reader, in, iov.data(), &count, kFrom, kLength, &eof, pages.data(),
                            &kind, 0, direct ? 1 : 0);
      std::string got;
      for (int i = 0; i < std::max(count, 0); ++i) {
        got.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      }
      if (count > 0) release_pages(in, pages.data(), count, kind);
      EXPECT_EQ(n, static_cast<int>(got.size()));
      return got;
    };
    std::string all(kSize, '\0');
    ASSERT_EQ(hdfsPread(reader, kept, 0, all.data(), static_cast<tSize>(kSize)),
              static_cast<tSize>(kSize));
    ASSERT_TRUE(all == bytes);
    ASSERT_EQ(readLl(keptLl, false), bytes.substr(kFrom, kLength));
    ASSERT_EQ(readLl(keptLl, true), bytes.substr(kFrom, kLength));

    hdfsFS writer = hdfsConnectNewInstance("default", 0);
    ASSERT_NE(writer, nullptr);
    hdfsFile out = hdfsOpenFile(writer, path.c_str(), O_WRONLY | O_APPEND, 0, 0, 0);
    ASSERT_NE(out, nullptr);
    const std::string patch = SeededBytes(random, kWritten);
    ASSERT_EQ(hdfsPwrite(writer, out, kAt, patch.data(), static_cast<tSize>(kWritten)),
              static_cast<tSize>(kWritten));
    ASSERT_EQ(hdfsCloseFile(writer, out), 0);
    EXPECT_EQ(hdfsDisconnect(writer), 0);
    bytes.replace(kAt, kWritten, patch);
    const std::string expected = bytes.substr(kFrom, kLength);

    hdfsFile fresh = hdfsOpenFile(reader, path.c_str(), O_RDONLY, 0, 0, 0);
    ASSERT_NE(fresh, nullptr);
    hdfsFile freshLl =
        open_ll(reader, &fid, O_RDONLY, 0, nullptr, nullptr, nullptr, nullptr, 0, false);
    ASSERT_NE(freshLl, nullptr);
    const struct {
      const char* name;
      std::function<std::string()> read;
    } kReads[] = {
        {"hdfsPread, fresh open", [&] { return pread(fresh); }},
        {"hdfsPread, kept handle", [&] { return pread(kept); }},
        {"read_ll direct, fresh open", [&] { return readLl(freshLl, true); }},
        {"read_ll direct, kept handle", [&] { return readLl(keptLl, true); }},
        {"read_ll cached, fresh open", [&] { return readLl(freshLl, false); }},
    };
    // The kept handle's cached pages are believed for their lifetime, for any file; the shared
    // object's clock cannot be moved past it (the tiered reads' own tests do).
    for (const auto& r : kReads) {
      SCOPED_TRACE(r.name);
      EXPECT_TRUE(r.read() == expected) << "not the bytes the other client wrote";
    }
    EXPECT_EQ(closefile_ll(reader, freshLl, false), 0);
    EXPECT_EQ(closefile_ll(reader, keptLl, false), 0);
    EXPECT_EQ(hdfsCloseFile(reader, fresh), 0);
    EXPECT_EQ(hdfsCloseFile(reader, kept), 0);
    EXPECT_EQ(hdfsDisconnect(reader), 0);
  }
}

// A volume that the program's --tier made, and a file offloaded whole as its offload command does:
// the file reads back from the tier's stripelets, and through the gateway where they fail.
TEST(TierOption, MakesAVolumeWhoseFilesReadBackFromTheTierAndTheGateway) {
  MiniCluster cluster({.tiers = {"cold:/cold"}});
  hdfsFS fs = hdfsConnect("default", 0);
  ASSERT_NE(fs, nullptr);
  std::mt19937_64 random(83);
  const std::string bytes = SeededBytes(random, 3 * kChunk + 5000);
  hdfsFile out = hdfsOpenFile(fs, "/cold/file", O_WRONLY, 0, 0, 0);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(hdfsWrite(fs, out, bytes.data(), static_cast<tSize>(bytes.size())),
            static_cast<tSize>(bytes.size()));
  ASSERT_EQ(hdfsCloseFile(fs, out), 0);
  // As the program's offload asks: a file of a volume without a tier is refused, and stays.
  minicluster::OffloadCommand offload;
  offload.set_tieredonly(true);
  auto& all = *offload.add_purge();
  all.set_offset(0);
  all.set_length(UINT64_MAX);
  cluster.Put("/plain", "bytes");
  EXPECT_THROW(cluster.Offload("/plain", offload), std::system_error);
  EXPECT_EQ(cluster.Get("/plain"), "bytes");
  cluster.Offload("/cold/file", offload);

  const MiniCluster::Proc kGatewayRead(FERRYGatewayServerProgramId, ferrygateway::VcdDataReadProc);
  for (const bool stripeletsFail : {false, true}) {
    SCOPED_TRACE(stripeletsFail ? "the stripelets unreadable" : "from the stripelets");
    if (stripeletsFail) {
      std::vector<uint32_t> stripelets;
      for (const std::string& name : cluster.List("/.tier")) {
        stripelets.push_back(cluster.Stat("/.tier/" + name).fid.cinum());
      }
      ASSERT_FALSE(stripelets.empty());
      cluster.On(FileReadMCProc)
          .If<ReadFileRequest>([stripelets](const ReadFileRequest& request) {
            return std::ranges::count(stripelets, request.fid().cinum()) > 0;
          })
          .Fail(EIO);
    }
    cluster.ClearCalls();
    hdfsFile in = hdfsOpenFile(fs, "/cold/file", O_RDONLY, 0, 0, 0);
    ASSERT_NE(in, nullptr);
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(hdfsPread(fs, in, 0, got.data(), static_cast<tSize>(got.size())),
              static_cast<tSize>(got.size()));
    EXPECT_TRUE(got == bytes) << "other bytes than were written";
    // The second read may find the tokens of the first still cached, and scan nothing.
    if (!stripeletsFail) {
      EXPECT_GT(cluster.Count({FileServerProgramId, FileClusterScanProc}), 0u)
          << "not from the tier";
    }
    EXPECT_EQ(cluster.Count(kGatewayRead) > 0, stripeletsFail);
    EXPECT_EQ(hdfsCloseFile(fs, in), 0);
  }
  EXPECT_EQ(hdfsDisconnect(fs), 0);
}

}  // namespace
}  // namespace vekt::fs
