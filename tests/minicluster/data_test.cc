#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/scope_exit.h"
#include "tests/minicluster/plain_client.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kBlock = PlainClient::kBlock;
constexpr uint64_t kPrimaryBytes = 65536;

SetattrMsg Layout(uint64_t chunkSize, bool dataInPrimary = true) {
  SetattrMsg attrs;
  attrs.set_chunksize(chunkSize);
  attrs.set_datainprimaryfid(dataInPrimary);
  return attrs;
}

// A file made without a name, as a bulk load makes one for each spill: the node's workers serve
// its large writes side by side, where a named file's are served on the RPC thread as they come.
FidMsg Unnamed(MiniCluster& cluster, PlainClient& client, uint64_t chunkSize) {
  CreateDanglingWithTimeoutRequest create;
  create.set_cid(cluster.Stat("/").fid.cid());
  create.set_ftype(FTRegular);
  create.set_deleteaftersecs(7200);
  *create.mutable_sattr() = Layout(chunkSize);
  CreateDanglingWithTimeoutResponse reply;
  EXPECT_EQ(
      client.Call(cluster.MasterOf(create.cid()), CreateDanglingWithTimeoutProc, create, reply), 0);
  return reply.child();
}

// A file, cut up as a client must.
struct File {
  // Calls `visit` with each piece of the range: its holder, its offset there and in the file, and
  // its length. The holder of a hole has container 0.
  template <typename Visit>
  void ForEachPiece(uint64_t offset, uint64_t end, bool allocate, Visit visit) {
    const uint64_t chunk = layout.chunksize() ? layout.chunksize() : INT64_MAX;
    while (offset < end) {
      const bool inPrimary =
          layout.datainprimaryfid() && (offset < kPrimaryBytes || layout.chunksize() == 0);
      const uint64_t limit =
          inPrimary && layout.chunksize() ? kPrimaryBytes : (offset / chunk + 1) * chunk;
      const uint64_t length = std::min(end, limit) - offset;
      visit(inPrimary ? fid : Chunk(offset / chunk, allocate), offset % chunk, offset, length);
      offset += length;
    }
  }

  FidMsg Chunk(uint64_t index, bool allocate) {
    if (allocate) {
      AllocateFidRequest request;
      *request.mutable_primaryfid() = fid;
      request.set_chunkindex(index);
      AllocateFidResponse reply;
      EXPECT_EQ(client.Call("fsrv1", AllocateFidProc, request, reply), 0);
      EXPECT_EQ(reply.cinfo().containerid(), reply.fid().cid());
      return reply.fid();
    }
    GetFidMapRequest request;
    *request.mutable_primaryfid() = fid;
    request.set_chunkindex(index);
    request.set_nchunks(64);
    GetFidMapResponse reply;
    EXPECT_EQ(client.Call("fsrv2", GetFidMapProc, request, reply), 0);
    return reply.fid().empty() ? FidMsg() : reply.fid(0);
  }

  void Write(uint64_t offset, std::string_view bytes, FileCompressionType type) {
    ForEachPiece(offset, offset + bytes.size(), true, [&](auto holder, auto at, auto from, auto n) {
      EXPECT_EQ(client.Write(client.Prepare(holder, at, bytes.substr(from - offset, n), type)), 0);
    });
  }

  std::string Read(uint64_t offset, uint64_t end, FSProg proc) {
    std::string bytes, piece;
    ForEachPiece(offset, end, false, [&](const FidMsg& holder, auto at, auto, auto length) {
      piece.assign(length, '\0');
      if (holder.cid() != 0) {
        EXPECT_EQ(client.Read("fsrv3", client.ReadRequest(holder, at, length), &piece, proc), 0);
      }
      bytes += piece;
    });
    return bytes;
  }

  // The blocks that the servers say they store, each fid its own.
  uint64_t SyncedBlocks(MiniCluster& cluster, uint64_t size) {
    const auto synced = [&](const FidMsg& holder) {
      SyncFileRequest request;
      *request.mutable_node() = holder;
      request.set_needrespattrs(true);
      SyncFileResponse reply;
      EXPECT_EQ(client.Call(cluster.MasterOf(holder.cid()), SyncFileProc, request, reply), 0);
      return reply.postopattr().nblocks();
    };
    uint64_t blocks = synced(fid);
    const uint64_t chunk = layout.chunksize() ? layout.chunksize() : INT64_MAX;
    for (uint64_t index = 0; index < (size + chunk - 1) / chunk; ++index) {
      if (const FidMsg holder = Chunk(index, false); holder.cid() != 0) blocks += synced(holder);
    }
    return blocks;
  }

  PlainClient& client;
  SetattrMsg layout;
  FidMsg fid;
};

// Which blocks of a file are stored: each that a write touches, until a hole or a truncation
// covers it whole, as far as the file's end.
struct StoredModel {
  void Write(uint64_t offset, uint64_t length) {
    const uint64_t end = (offset + length + kBlock - 1) / kBlock;
    if (stored.size() < end) stored.resize(end);
    std::fill(stored.begin() + offset / kBlock, stored.begin() + end, true);
  }
  void Punch(uint64_t begin, uint64_t end, uint64_t size) {
    for (uint64_t block = begin / kBlock * kBlock; block < std::min(end, size); block += kBlock) {
      if (block >= begin && std::min(end, size) >= std::min(block + kBlock, size)) {
        if (block / kBlock < stored.size()) stored[block / kBlock] = false;
      }
    }
  }
  uint64_t Count() const { return std::ranges::count(stored, true); }

  std::vector<bool> stored;
};

// Some blocks compress and some do not.
std::string RandomBytes(std::mt19937& random, size_t length) {
  std::string bytes;
  while (bytes.size() < length) {
    const bool noise = random() % 3 == 0;
    const auto fill = static_cast<char>(random());
    for (size_t n = random() % 20000; n > 0; --n)
      bytes += noise ? static_cast<char>(random()) : fill;
  }
  return bytes.substr(0, length);
}

struct DataCase {
  uint64_t chunkSize;
  bool dataInPrimary;
  bool sharedMemory;
};

class FileData : public testing::TestWithParam<DataCase> {};

TEST_P(FileData, AgreesWithAStringUnderRandomWritesTruncationsAndHoles) {
  MiniCluster cluster;
  PlainClient client(cluster);
  if (GetParam().sharedMemory) client.UseSharedMemory();
  File file = {client, Layout(GetParam().chunkSize, GetParam().dataInPrimary)};
  file.fid = cluster.Put("/file", "", file.layout);

  std::mt19937 random(GetParam().chunkSize);
  std::string model;
  StoredModel blocks;
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE(step);
    const uint64_t offset = random() % 600000 / (step % 2 ? kBlock : 1) * (step % 2 ? kBlock : 1);
    const uint64_t length = 1 + random() % 90000;
    if (const int choice = random() % 8; choice == 0) {
      SetattrMsg size;
      size.set_size64(offset);
      cluster.SetAttr("/file", size);
      blocks.Punch(offset, UINT64_MAX, model.size());
      model.resize(offset);
    } else if (choice == 1) {
      PunchHoleRequest punch;
      *punch.mutable_fid() = file.fid;
      punch.set_start(offset);
      punch.set_length(length);
      ASSERT_EQ(cluster.Execute<PunchHoleResponse>(PunchHoleProc, punch).status(), 0);
      for (size_t i = offset; i < std::min(offset + length, model.size()); ++i) model[i] = 0;
      blocks.Punch(offset, offset + length, model.size());
    } else {
      constexpr FileCompressionType kTypes[] = {FCT_OFF, FCT_OLDLZF, FCT_LZF, FCT_LZ4, FCT_ZLIB};
      const std::string bytes = RandomBytes(random, length);
      file.Write(offset, bytes, kTypes[random() % 5]);
      blocks.Write(offset, length);
      model.resize(std::max(model.size(), offset + length));
      model.replace(offset, length, bytes);
    }
    ASSERT_EQ(cluster.Stat("/file").attr.size(), model.size());
    ASSERT_EQ(cluster.Stat("/file").attr.nblocks(), blocks.Count());
    ASSERT_EQ(file.SyncedBlocks(cluster, model.size()), blocks.Count());
    const uint64_t from = random() % (model.size() + 1);
    const uint64_t to = std::min(from + random() % 200000, model.size());
    ASSERT_TRUE(file.Read(from, to, step % 3 ? FileReadMCProc : FileReadProc) ==
                model.substr(from, to - from));
  }
  EXPECT_TRUE(cluster.Get("/file") == model);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FileData,
                         testing::Values(DataCase{131072, true, false}, DataCase{65536, true, true},
                                         DataCase{196608, false, true}, DataCase{0, true, false},
                                         DataCase{0, false, false}));

TEST(Data, OnlyTheNewerReadSendsLz4AndAReadEndsWithTheFile) {
  MiniCluster cluster;
  PlainClient client(cluster);
  const FidMsg fid = cluster.Put("/file", "");
  const std::string bytes(kBlock + 10, 'x');
  ASSERT_EQ(client.Write(client.Prepare(fid, 0, bytes, FCT_LZ4)), 0);
  for (const FSProg proc : {FileReadProc, FileReadMCProc}) {
    std::string read;
    ReadFileResponse reply;
    ASSERT_EQ(client.Read("fsrv1", client.ReadRequest(fid, 0, 3 * kBlock), &read, proc, &reply), 0);
    EXPECT_EQ(read, bytes);
    EXPECT_TRUE(reply.eof());
    EXPECT_EQ(reply.blockinfo(0).iscompressed(), proc == FileReadMCProc);
  }
}

TEST(Data, AWrongWriteIsRefusedAndLeavesNothingBehind) {
  MiniCluster cluster({.servers = 4});
  PlainClient client(cluster);
  SetattrMsg attrs;
  attrs.set_mode(0644);
  const FidMsg fid = cluster.Put("/file", "kept", attrs);
  const std::string bytes(2 * kBlock, 'x');
  const auto sound = client.Prepare(fid, 0, bytes, FCT_LZ4);

  using Request = WriteFileRequest;
  const struct {
    const char* what;
    int status;
    void (*spoil)(Request&);
  } kCases[] = {
      {"checksum", 119, [](Request& r) { r.mutable_blockinfo(1)->set_crc(1); }},
      {"block that does not expand", EINVAL, [](Request& r) { r.set_compressortype(FCT_ZLIB); }},
      {"user", EACCES, [](Request& r) { *r.mutable_creds() = User(1000); }},
      {"no user", EPERM, [](Request& r) { r.mutable_creds(); }},
      {"uniquifier", ESTALE, [](Request& r) { r.mutable_fid()->set_uniq(3); }},
      {"count", EINVAL, [](Request& r) { r.set_count(kBlock); }},
      {"compressed block askew", EINVAL, [](Request& r) { r.set_offset(4); }},
      {"past the primary", EINVAL, [](Request& r) { r.set_offset(kPrimaryBytes - kBlock); }},
      {"offset wraps", EINVAL, [](Request& r) { r.set_offset(-kBlock); }},
      {"data left over", EINVAL, [](Request& r) { r.mutable_blockinfo()->RemoveLast(); }},
  };
  for (const auto& c : kCases) {
    auto spoilt = sound;
    c.spoil(spoilt.request);
    EXPECT_EQ(client.Write(spoilt), c.status) << c.what;
  }
  EXPECT_EQ(client.Write(sound, "fsrv1", FileWriteProc), EINVAL) << "LZ4 by the older procedure";
  EXPECT_EQ(client.Write(sound, "fsrv2"), ESRCH) << "a replica";
  EXPECT_EQ(client.Write(sound, "fsrv4"), ENODEV) << "no copy there";
  EXPECT_EQ(cluster.Get("/file"), "kept");

  cluster.MoveMaster(fid.cid(), "fsrv4");
  EXPECT_EQ(client.Write(sound, "fsrv1"), ESRCH);
  EXPECT_EQ(client.Write(sound, "fsrv4"), 0);
  EXPECT_EQ(cluster.Get("/file"), bytes);
}

TEST(Data, OnlyTheLastChunkMovesTheTimeAndATruncatedOneIsStale) {
  MiniCluster cluster;
  PlainClient client(cluster);
  File file = {client, Layout(kPrimaryBytes)};
  file.fid = cluster.Put("/file", std::string(3 * kPrimaryBytes, 'x'), file.layout);
  const auto seconds = [&] { return cluster.Stat("/file").attr.mtime().sec(); };
  const uint32_t before = seconds();
  cluster.AdvanceTime(1000);
  file.Write(kPrimaryBytes, "middle", FCT_OFF);
  EXPECT_EQ(seconds(), before);
  file.Write(2 * kPrimaryBytes, "last", FCT_OFF);
  EXPECT_GE(seconds(), before + 1000);

  const FidMsg last = file.Chunk(2, false);
  SetattrMsg size;
  size.set_size64(2 * kPrimaryBytes);
  cluster.SetAttr("/file", size);
  EXPECT_EQ(client.Write(client.Prepare(last, 0, "late")), ESTALE);
}

// A file of a few bytes at its start and one near the largest offset has two objects: a cut, to
// any size, costs in proportion to those, not to the size, and keeps every byte below it.
TEST(Data, ACutOfASparseFileCostsItsChunksNotItsSize) {
  MiniCluster cluster;
  PlainClient client(cluster);
  constexpr uint64_t kFar = uint64_t{1} << 62;
  int name = 0;
  for (const uint64_t chunk : {uint64_t{64} << 10, uint64_t{256} << 20}) {
    for (const uint64_t cut : {uint64_t{0}, uint64_t{3}, uint64_t{1} << 40, kFar, kFar + 1}) {
      SCOPED_TRACE(testing::Message() << chunk << " to " << cut);
      const std::string path = "/sparse" + std::to_string(++name);
      File file = {client, Layout(chunk)};
      file.fid = cluster.Put(path, "head", file.layout);
      file.Write(kFar, "x", FCT_OFF);
      SetattrMsg size;
      size.set_size64(cut);
      cluster.SetAttr(path, size);
      EXPECT_EQ(cluster.Stat(path).attr.size(), cut);
      EXPECT_EQ(file.Read(0, std::min<uint64_t>(cut, 4), FileReadProc),
                std::string("head").substr(0, std::min<uint64_t>(cut, 4)));
      if (cut > 4) {
        EXPECT_EQ(file.Read(cut - 2, cut, FileReadProc),
                  cut > kFar ? std::string("\0x", 2) : std::string(2, '\0'));
      }
    }
  }
}

TEST(Data, ADanglingFileExpiresUnlessConfirmed) {
  MiniCluster cluster;
  PlainClient client(cluster);
  CreateDanglingWithTimeoutRequest create;
  create.set_cid(cluster.Stat("/").fid.cid());
  create.set_ftype(FTRegular);
  create.set_deleteaftersecs(7200);
  CreateDanglingWithTimeoutResponse kept, dropped;
  ASSERT_EQ(client.Call("fsrv1", CreateDanglingWithTimeoutProc, create, kept), 0);
  ASSERT_EQ(client.Call("fsrv1", CreateDanglingWithTimeoutProc, create, dropped), 0);
  ASSERT_EQ(client.Write(client.Prepare(kept.child(), 0, "data")), 0);

  CreateConfirmRequest confirm;
  *confirm.mutable_childfid() = kept.child();
  CreateConfirmResponse confirmed;
  ASSERT_EQ(client.Call("fsrv1", CreateConfirmProc, confirm, confirmed), 0);
  cluster.AdvanceTime(7200);
  EXPECT_EQ(cluster.Get(kept.child()), "data");
  EXPECT_EQ(client.Getattr("fsrv1", dropped.child()), ESTALE);
}

// Whole blocks that a write brings lie outside the records that name them, in two slots each.
TEST(Data, ASnapshotKeepsWrittenBlocksThatAreOverwrittenTwiceAndRemoved) {
  MiniCluster cluster;
  PlainClient client(cluster);
  cluster.CreateVolume("vol", "/vol");
  const FidMsg fid = cluster.Put("/vol/file", "");
  const std::string old(3 * kBlock, 'o');
  ASSERT_EQ(client.Write(client.Prepare(fid, 0, old)), 0);
  cluster.Snapshot("vol", "monday");
  for (const char fill : {'m', 'n'}) {
    ASSERT_EQ(client.Write(client.Prepare(fid, 0, std::string(3 * kBlock, fill))), 0);
  }
  EXPECT_EQ(cluster.Get("/vol/file"), std::string(3 * kBlock, 'n'));
  cluster.Remove("/vol/file");
  EXPECT_TRUE(cluster.Get("/vol/.snapshot/monday/file") == old);
}

TEST(Data, ANewFileShowsNothingOfARemovedOnesBlocks) {
  MiniCluster cluster;
  PlainClient client(cluster);
  for (const char* path : {"/a", "/b", "/c"}) {
    const FidMsg fid = cluster.Put(path, "", Layout(0));
    ASSERT_EQ(client.Write(client.Prepare(fid, kBlock, std::string(kBlock, *path))), 0);
    EXPECT_TRUE(cluster.Get(path) == std::string(kBlock, '\0') + std::string(kBlock, *path));
    ASSERT_EQ(client.Write(client.Prepare(fid, 0, std::string(4 * kBlock, 'x'))), 0);
    cluster.Remove(path);
  }
}

// A read sees the file as it was when it began, though the blocks it comes to later are written
// over many times while it reads those before them, and ends.
TEST(Data, AReadBesideOverwritesSeesTheFileAsItWas) {
  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  const FidMsg fid = cluster.Put("/file", "", Layout(0));
  constexpr uint64_t kLength = 16 << 20;
  ASSERT_EQ(client.Write(client.Prepare(fid, 0, std::string(kLength, '\0'))), 0);
  // Round r writes r to the first block, then to the last: a view has the last at r or r - 1.
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    for (uint8_t round = 1; !done; ++round) {
      for (const uint64_t at : {uint64_t{0}, kLength - kBlock}) {
        const std::string bytes(kBlock, static_cast<char>(round));
        ASSERT_EQ(client.Write(client.Prepare(fid, at, bytes)), 0);
      }
    }
  });
  const ScopeExit stop([&] { done = true; });
  for (int round = 0; round < 20; ++round) {
    std::string read;
    ASSERT_EQ(
        client.Read(round % 2 ? "fsrv2" : "fsrv3", client.ReadRequest(fid, 0, kLength), &read), 0);
    const auto first = static_cast<uint8_t>(read.front()), last = static_cast<uint8_t>(read.back());
    ASSERT_TRUE(first == last || first == static_cast<uint8_t>(last + 1))
        << int(first) << " then " << int(last);
  }
}

// A large write whose fid names no object is refused like any other wrong write, and does not
// leave the node holding the next such write for a writer that never comes.
TEST(Data, LargeWritesThatNameNoObjectAreEachAnswered) {
  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  const FidMsg fid = cluster.Put("/a", "", Layout(0));
  auto unnamed = client.Prepare(fid, 0, std::string(128 << 10, 'x'));
  unnamed.request.mutable_fid()->Clear();  // Present, and empty.
  for (int write = 0; write < 3; ++write) EXPECT_NE(client.Write(unnamed, "fsrv1"), 0) << write;
  EXPECT_EQ(client.Write(client.Prepare(fid, 0, std::string(128 << 10, 'y'))), 0);
}

// Writes of many blocks of files without a name leave the node's RPC thread for a worker, which
// serves each file's in turn:
// several writers of two files, large writes and small ones mixed, all on one connection, and each
// range written again by its own writer, land whole, the later over the earlier.
TEST(Data, WritesOfFilesSideBySideLandWholeAndInOrder) {
  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  constexpr int kFiles = 2, kWriters = 4, kPieces = 12;
  constexpr uint64_t kPiece = 128 << 10;
  const std::vector<FidMsg> files = {Unnamed(cluster, client, 0), Unnamed(cluster, client, 0)};
  // What each writer wrote where, put together once they are done.
  std::vector<std::vector<std::pair<uint64_t, std::string>>> written(kWriters);
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 random(w);
      const int file = w % kFiles;
      for (int piece = 0; piece < kPieces; ++piece) {
        const uint64_t at = (piece * (kWriters / kFiles) + w / kFiles) * kPiece;
        // Every third piece goes as one small write first, then whole: the whole one must win.
        if (piece % 3 == 0) {
          ASSERT_EQ(client.Write(client.Prepare(files[file], at, std::string(kBlock, 'x'))), 0);
        }
        const std::string bytes = RandomBytes(random, kPiece);
        ASSERT_EQ(client.Write(client.Prepare(files[file], at, bytes)), 0);
        written[w].emplace_back(at, bytes);
      }
    });
  }
  writers.clear();
  std::vector<std::string> expected(kFiles, std::string(kWriters / kFiles * kPieces * kPiece, 0));
  for (int w = 0; w < kWriters; ++w) {
    for (const auto& [at, bytes] : written[w]) expected[w % kFiles].replace(at, kPiece, bytes);
  }
  for (int file = 0; file < kFiles; ++file) {
    std::string read;
    ASSERT_EQ(
        client.Read("fsrv2", client.ReadRequest(files[file], 0, expected[file].size()), &read), 0);
    EXPECT_TRUE(read == expected[file]) << "file " << file;
  }
}

// Writes of one object sent one after another without waiting, on one connection: those of other
// blocks are served side by side, and each that touches a block of an earlier one lands after it.
// Each round overlaps in a different way: the same range again, a range that covers the next
// earlier one's end, one that shares a single block at its edge, and a small write inside a large
// one.
TEST(Data, WritesSentWithoutWaitingLandInTheOrderTheyCameWhereTheyOverlap) {
  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  const FidMsg fid = Unnamed(cluster, client, 0);
  constexpr uint64_t kPiece = 128 << 10;
  struct Piece {
    uint64_t at, length;
  };
  std::vector<Piece> pieces;
  for (uint64_t round = 0; round < 6; ++round) {
    const uint64_t base = round * 8 * kPiece;
    // Apart from the rest, so that others are in service while these wait.
    for (uint64_t apart = 4; apart < 8; ++apart) pieces.push_back({base + apart * kPiece, kPiece});
    pieces.push_back({base, 2 * kPiece});
    pieces.push_back({base, 2 * kPiece});
    pieces.push_back({base + kPiece, 2 * kPiece});
    pieces.push_back({base + 3 * kPiece - kBlock + 100, kPiece});
    pieces.push_back({base + kPiece / 2, kBlock + 3});
  }
  std::mt19937 random(5);
  std::string expected(48 * kPiece, '\0');
  std::vector<PlainClient::Transfer> transfers;
  for (const Piece& piece : pieces) {
    const std::string bytes = RandomBytes(random, piece.length);
    expected.replace(piece.at, piece.length, bytes);
    transfers.push_back(client.Prepare(fid, piece.at, bytes));
  }
  struct Replies {
    static void Done(void* arg, int err) {
      auto* replies = static_cast<Replies*>(arg);
      const std::lock_guard lock(replies->mutex);
      if (err != 0) replies->failed = err;
      if (++replies->count == replies->expected) replies->all.notify_one();
    }
    std::mutex mutex;
    std::condition_variable all;
    size_t count = 0, expected = 0;
    int failed = 0;
  } replies;
  replies.expected = transfers.size();
  std::vector<iovec> buffers(transfers.size());
  std::vector<WriteFileResponse> answers(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    client.SendWrite(transfers[i], buffers[i], answers[i], Replies::Done, &replies);
  }
  {
    std::unique_lock lock(replies.mutex);
    replies.all.wait(lock, [&] { return replies.count == replies.expected; });
  }
  ASSERT_EQ(replies.failed, 0);
  for (const WriteFileResponse& answer : answers) ASSERT_EQ(answer.status(), 0);
  std::string read;
  ASSERT_EQ(client.Read("fsrv2", client.ReadRequest(fid, 0, expected.size()), &read), 0);
  ASSERT_EQ(read.size(), expected.size());
  for (uint64_t at = 0; at < expected.size(); at += kBlock) {
    ASSERT_TRUE(read.compare(at, kBlock, expected, at, kBlock) == 0) << "block at " << at;
  }
}

// A file that grows by large writes reads back as written, its hole as zeros, and counts each
// block that it holds once, those written again too.
TEST(Data, AFileGrownByLargeWritesReadsBackAndCountsEachBlockOnce) {
  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  const FidMsg fid = cluster.Put("/grown", "", Layout(0));
  constexpr uint64_t kPiece = 128 << 10, kHole = 5;
  constexpr int kPieces = 12;
  std::mt19937 random(3);
  std::string expected(kPieces * kPiece, '\0');
  for (uint64_t piece = 0; piece < kPieces; ++piece) {
    if (piece == kHole) continue;
    const std::string bytes = RandomBytes(random, kPiece);
    ASSERT_EQ(client.Write(client.Prepare(fid, piece * kPiece, bytes)), 0);
    expected.replace(piece * kPiece, kPiece, bytes);
  }
  // Whole blocks and the start of one more, all held already.
  const std::string again = RandomBytes(random, kPiece + 100);
  ASSERT_EQ(client.Write(client.Prepare(fid, 2 * kPiece, again)), 0);
  expected.replace(2 * kPiece, again.size(), again);

  std::string read;
  ReadFileResponse reply;
  ASSERT_EQ(client.Read("fsrv2", client.ReadRequest(fid, 0, expected.size() + kPiece), &read,
                        FileReadMCProc, &reply),
            0);
  EXPECT_TRUE(read == expected);
  EXPECT_EQ(reply.count(), expected.size());
  EXPECT_EQ(reply.lblocks(), (kPieces - 1) * kPiece / kBlock);
}

// A read of the whole file through its primary does not hold its chunks still: a block that was
// replaced there under it, it reads again.
TEST(Data, AReadAcrossChunksSeesThemAsTheyWere) {
  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  File file = {client, Layout(kPrimaryBytes)};
  file.fid = cluster.Put("/file", "", file.layout);
  constexpr uint64_t kLength = 16 << 20, kEarly = 2 * kPrimaryBytes, kLate = kLength - kBlock;
  file.Write(0, std::string(kLength, '\0'), FCT_OFF);
  // Round r writes r to the late block, then to the early one: a view has the late one at the
  // early one's round or one past it. Each round's blocks have a checksum of their own.
  std::atomic<bool> done = false;
  std::jthread writer([&] {
    for (uint8_t round = 1; !done; ++round) {
      std::string bytes(kBlock, '\0');
      bytes[0] = static_cast<char>(round);
      file.Write(kLate, bytes, FCT_OFF);
      file.Write(kEarly, bytes, FCT_OFF);
    }
  });
  const ScopeExit stop([&] { done = true; });
  for (int round = 0; round < 20; ++round) {
    ReadFileRequest request = client.ReadRequest(file.fid, 0, kLength);
    request.set_needrespattrs(true);
    std::string read;
    ASSERT_EQ(client.Read(round % 2 ? "fsrv2" : "fsrv3", request, &read), 0);
    const auto early = static_cast<uint8_t>(read[kEarly]), late = static_cast<uint8_t>(read[kLate]);
    ASSERT_TRUE(late == early || late == static_cast<uint8_t>(early + 1))
        << int(early) << " then " << int(late);
  }
}

// A block whose bytes rot in the server's own file is refused, as a disk that fails its checksum
// would be, and the blocks beside it still read.
TEST(Data, ABlockDamagedInItsFileIsRefused) {
  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  const FidMsg fid = cluster.Put("/file", "", Layout(0));
  std::mt19937 random(7);
  std::string bytes(3 * kBlock, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  ASSERT_EQ(client.Write(client.Prepare(fid, 0, bytes)), 0);

  // Another test's cluster may keep a file of the same name in a directory beside this one.
  const std::string path = cluster.StoreDirectory() + "/blocks/" + std::to_string(fid.cid()) + "/" +
                           std::to_string(fid.cinum());
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  // The middle block's first copy, where a first write puts it.
  ASSERT_EQ(pread(fd, &byte, 1, kBlock + 100), 1);
  byte = static_cast<char>(byte ^ 0x10);
  ASSERT_EQ(pwrite(fd, &byte, 1, kBlock + 100), 1);
  close(fd);

  std::string read;
  EXPECT_EQ(client.Read("fsrv1", client.ReadRequest(fid, 0, 3 * kBlock), &read), EIO);
  EXPECT_EQ(client.Read("fsrv2", client.ReadRequest(fid, kBlock, kBlock), &read), EIO);
  ASSERT_EQ(client.Read("fsrv1", client.ReadRequest(fid, 2 * kBlock, kBlock), &read), 0);
  EXPECT_TRUE(read == bytes.substr(2 * kBlock));
  ASSERT_EQ(client.Read("fsrv3", client.ReadRequest(fid, 0, kBlock), &read), 0);
  EXPECT_TRUE(read == bytes.substr(0, kBlock));
}

TEST(Data, AServerKilledWhileWritingKeepsAllThatItAcknowledged) {
  MiniCluster cluster({.observe = false});
  PlainClient client(cluster);
  const FidMsg fid = cluster.Put("/file", "", Layout(0));
  std::string acknowledged;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> writes = 0;
    std::jthread killer([&] {
      for (int seen; (seen = writes) < 10;) writes.wait(seen);
      cluster.Kill("fsrv1");
    });
    // A dead server's connection may be noticed only by the first call after its restart.
    for (int failures = 0; writes < 10 ? failures < 2 : failures == 0;) {
      const std::string bytes(5 * kBlock + 7, static_cast<char>('a' + writes % 26));
      const int err = client.Write(client.Prepare(fid, acknowledged.size(), bytes), "fsrv1");
      failures = err == 0 ? 0 : failures + 1;
      if (err != 0) continue;
      acknowledged += bytes;
      ++writes;
      writes.notify_one();
    }
    EXPECT_GE(writes.exchange(10), 10);
    writes.notify_one();
    killer.join();

    std::string read;
    const auto request = client.ReadRequest(fid, 0, acknowledged.size());
    ASSERT_EQ(client.Read("fsrv2", request, &read), 0);
    ASSERT_TRUE(read == acknowledged);
    cluster.Start("fsrv1");
  }
  EXPECT_TRUE(cluster.Get("/file").starts_with(acknowledged));

  // The restarted server itself has all of it. Its first call may meet the old connection.
  std::string read;
  const auto request = client.ReadRequest(fid, 0, acknowledged.size());
  if (client.Read("fsrv1", request, &read) != 0) {
    ASSERT_EQ(client.Read("fsrv1", request, &read), 0);
  }
  EXPECT_TRUE(read == acknowledged);
}

}  // namespace
}  // namespace vekt::fs
