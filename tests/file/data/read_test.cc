/*
 * Reads files from a small cluster whose replies are edited, failed, held back or cut off, and
 * checks both the bytes delivered and the calls it took. A test makes a file, puts a rule on the
 * read procedure and then reads, through the fixture's Read or, where the caller's pages matter,
 * through ReadRPC directly. Rules have to be in place before the read they are meant for. Call
 * counts run from the last MakeFile or ClearCalls. The later tests follow who owns the
 * shared-memory pages lent to a local server when its connection goes down.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "compress/compressor.h"
#include "file/data/data_errors.h"
#include "file/data/iov_cursor.h"
#include "file/data/page_batch.h"
#include "tests/file/data/data_fixture.h"
#include "tests/support/manual_clock.h"

namespace vekt::fs {
namespace {

using ReadTest = DataTest;

TEST_F(ReadTest, ADamagedReplyIsRetriedOnceAndThenAnError) {
  Connect();
  const std::string contents = MixedBytes(128 * KiB, 1, /*noise=*/0);
  using Edit = std::function<void(ReadFileResponse&, std::string&)>;
  // Each edit gets the parsed reply and the raw data behind it, and makes the two disagree or
  // spoils the data. Byte 9000 of the uncompressed reply, for one, lies 808 bytes into its second
  // 8 KiB block.
  const struct {
    const char* what;
    FileCompressionType compressor;
    Edit edit;
  } kCases[] = {
      {"flipped bit", FCT_OFF, [](auto&, auto& data) { data[9000] ^= 4; }},
      {"flipped compressed bit", FCT_ZLIB, [](auto&, auto& data) { data[5] ^= 4; }},
      {"undecodable block", FCT_LZ4,
       [](auto& reply, auto& data) {
         const size_t length = reply.blockinfo(0).length();
         data.replace(0, length, length, '\xff');
         // The checksum is computed anew over the garbage, so that it matches and the failure has
         // to be noticed by the decompressor.
         reply.mutable_blockinfo(0)->set_crc(XorCrc32::Of(data.data(), length));
       }},
      {"surplus data", FCT_OFF, [](auto&, auto& data) { data += std::string(MiB, 'x'); }},
      {"missing data", FCT_OFF, [](auto&, auto& data) { data.clear(); }},
      {"count too high", FCT_OFF, [](auto& reply, auto&) { reply.set_count(reply.count() + 1); }},
      {"count without blocks", FCT_LZ4,
       [](auto& reply, auto& data) {
         // The bytes go first, because their length is read from the block description that the
         // next line removes. The count stays as it was and so promises one block more than is
         // described.
         data.erase(data.end() - reply.blockinfo().rbegin()->length(), data.end());
         reply.mutable_blockinfo()->RemoveLast();
       }},
      {"surplus block", FCT_LZ4,
       [](auto& reply, auto& data) {
         // The first block is repeated at the end, bytes and description alike, so the two still
         // agree with each other but exceed the count.
         data += data.substr(0, reply.blockinfo(0).length());
         *reply.add_blockinfo() = reply.blockinfo(0);
       }},
      {"long block", FCT_LZ4,
       [](auto& reply, auto& data) {
         // The block's bytes and its stated length grow together, so the data still adds up; but
         // the length now exceeds the 8192 bytes that a block can hold.
         data.insert(0, 9000, '\0');
         reply.mutable_blockinfo(0)->set_length(reply.blockinfo(0).length() + 9000);
       }},
  };
  for (const auto& c : kCases) {
    for (const int times : {1, 2}) {
      SCOPED_TRACE(testing::Message() << c.what << " x" << times);
      MakeFile({.compressor = c.compressor}, "");
      ASSERT_EQ(Write(0, contents), 0);
      // With one damaged reply the second request succeeds; with two the retry is damaged as well
      // and the read ends in EIO. Both ways there are exactly two requests, and the second says
      // that it follows a checksum failure.
      cluster->On(FileReadMCProc).Times(times).EditBytes([&](auto& message, auto& data) {
        ReadFileResponse reply;
        reply.ParseFromString(message);
        c.edit(reply, data);
        message = reply.SerializeAsString();
      });
      EXPECT_TRUE(SameBytes(Read(64 * KiB, 32 * KiB),
                            times == 1 ? contents.substr(64 * KiB, 32 * KiB) : Error(EIO)));
      const auto requests = cluster->Requests<ReadFileRequest>(FileReadMCProc);
      ASSERT_EQ(requests.size(), 2);
      EXPECT_FALSE(requests[0].retryingoncrcfailure());
      EXPECT_TRUE(requests[1].retryingoncrcfailure());
    }
  }
}

// Unlike a bad checksum, a bad tag is retried three times. The first read takes three damaged
// replies and a good one, the second takes four damaged ones and gives up, which makes the eight
// calls counted at the end.
TEST_F(ReadTest, TheFourthBadTagIsAnError) {
  Connect({.secure = true});
  MakeFile({.encrypted = true}, "secret");
  cluster->On(FileReadMCProc).Times(3).DamageData();
  EXPECT_EQ(Read(0, 6), "secret");
  cluster->On(FileReadMCProc).Times(4).DamageData();
  EXPECT_EQ(Read(0, 6), Error(EIO));
  EXPECT_EQ(cluster->Count(FileReadMCProc), 8);
}

TEST_F(ReadTest, TakesUndescribedDataAndPartsOfCompressedBlocks) {
  Connect();
  const std::string contents = MixedBytes(2 * BlockSize, 1, /*noise=*/0);
  MakeFile({}, contents);
  // Without block descriptions the data has to be taken as it is, uncompressed and with no
  // checksum to compare.
  cluster->On(FileReadMCProc).Once().EditReply<ReadFileResponse>([](auto& reply) {
    reply.clear_blockinfo();
  });
  EXPECT_TRUE(SameBytes(Read(101, 9000), contents.substr(101, 9000)));

  cluster->On(FileReadMCProc).Once().EditBytes([&](std::string& message, std::string& data) {
    ReadFileResponse reply;
    reply.ParseFromString(message);
    data.clear();
    for (int i = 0; i < 2; ++i) {
      char packed[BlockSize];
      iovec out = {packed, sizeof(packed)};
      uint16_t length;
      uint32_t crc;
      const auto* block = reinterpret_cast<const uint8_t*>(contents.data()) + i * BlockSize;
      // Each block is compressed by itself, since a description covers one block. The read wants
      // 8091 bytes from offset 101 of the first and 909 from the start of the second, so both have
      // to be unpacked whole and copied in part.
      ASSERT_EQ(Compressor::Compress(FCT_LZF, block, BlockSize, &out, 1, &length, &crc), 0);
      reply.mutable_blockinfo(i)->set_length(length);
      reply.mutable_blockinfo(i)->set_crc(crc);
      reply.mutable_blockinfo(i)->set_iscompressed(true);
      data.append(packed, length);
    }
    message = reply.SerializeAsString();
  });
  EXPECT_TRUE(SameBytes(Read(101, 9000), contents.substr(101, 9000)));
  EXPECT_EQ(cluster->Count(FileReadMCProc), 2);
}

TEST_F(ReadTest, NothingLandsBehindAShortPieceOrBeyondTheEnd) {
  Connect();
  const std::string contents = MixedBytes(600 * KiB);
  MakeFile({}, contents);
  cluster->On(FileReadMCProc).After(2).Once().EditBytes([](auto& message, auto& data) {
    ReadFileResponse reply;
    reply.ParseFromString(message);
    reply.set_count(reply.count() - BlockSize);
    reply.mutable_blockinfo()->RemoveLast();
    data.resize(reply.count());
    message = reply.SerializeAsString();
  });
  // The shortened piece ends at 504 KiB instead of 512 KiB. What follows it must not be delivered,
  // even if its own reply was complete, or the caller would get bytes at the wrong offsets or a
  // gap it knows nothing of.
  EXPECT_TRUE(SameBytes(Read(0, 600 * KiB), contents.substr(0, 504 * KiB)));

  MakeFile();
  VekClntFileAttr longer;
  longer.mask = TruncateBit;
  // The file grows without any data being written, so the ten bytes up to its end are a hole. They
  // come back as zeros, and a read past the end as nothing, both without a call to a server.
  longer.fileSize = MiB + 5;
  ASSERT_EQ(client->SetAttr(file->primaryFid(), longer, true, nullptr, true), 0);
  EXPECT_EQ(Read(MiB - 5, 100), std::string(10, '\0'));
  EXPECT_EQ(Read(2 * MiB, 100), "");
  EXPECT_EQ(cluster->Count(FileReadMCProc), 0);
}

// Another client appends to the file, and the servers have more than the size that this client
// holds: a read ends at that size, wherever it falls in a piece, and says that the file ended.
TEST_F(ReadTest, EndsAtTheSizeThisClientHoldsThoughTheServersHaveMore) {
  Connect();
  TestClient other(*cluster);
  // The sizes put the end in different places: inside a block of a file without chunks, 12345
  // bytes into chunk 70, inside the first chunk, and exactly on the boundary after the second.
  const struct {
    Storage storage;
    size_t size;
  } kCases[] = {{{.chunkSize = 0}, 300 * KiB + 7},
                {{.chunkSize = 64 * KiB, .dataInPrimaryFid = false}, 4'599'865},
                {{.chunkSize = 256 * KiB}, 50'000},
                {{.chunkSize = 256 * KiB}, 512 * KiB}};
  for (const auto& [storage, size] : kCases) {
    SCOPED_TRACE(testing::Message() << size << " bytes in chunks of " << storage.chunkSize);
    const std::string whole = MixedBytes(size + 200'001, size);
    MakeFile(storage, whole.substr(0, size));
    InodeRef theirs;
    ASSERT_EQ(other->Open(path, &theirs), 0);
    const iovec iov = {const_cast<char*>(&whole[size]), whole.size() - size};
    ASSERT_EQ(other->WriteBuffered(*theirs, size, iov.iov_len, {&iov, 1}, {}), iov.iov_len);
    ASSERT_EQ(other->Close(std::move(theirs), /*flush=*/true), 0);
    // Makes sure that the appended bytes have reached the servers; otherwise a read that ends
    // early would prove nothing.
    ASSERT_TRUE(cluster->Get(path) == whole);

    EXPECT_TRUE(SameBytes(Read(0, whole.size()), whole.substr(0, size)));
    EXPECT_TRUE(SameBytes(Read(size - 5, 3 * BlockSize), whole.substr(size - 5, 5)));
    EXPECT_EQ(Read(size, 100), "");
  }
}

TEST_F(ReadTest, RidesOutARecreatedChunkADeadReplicaAndAnOldServer) {
  Connect();
  std::string contents = MixedBytes(300 * KiB);
  MakeFile({.compressor = FCT_LZ4}, contents);
  ManualClock clock;
  // Waits between retries then take no real time.
  clock.SkipSleeps();
  SecondaryFid sfid;
  // Reads through the same chunk memo each time, so a later call starts from the fid that an
  // earlier one left in it. It holds contents by reference and compares with whatever is assigned
  // there at the time.
  const auto readsRight = [&] {
    return SameBytes(Read(260 * KiB, 40 * KiB, {.sfid = &sfid}), contents.substr(260 * KiB));
  };
  ASSERT_TRUE(readsRight());

  const Fid before = sfid.fid;
  contents = MixedBytes(300 * KiB, 2);
  // Replacing the file makes the remembered chunk fid stale. The read has to look the chunk up
  // again and leave the new fid in the memo.
  cluster->Put(path, contents);
  EXPECT_TRUE(readsRight());
  EXPECT_NE(sfid.fid, before);

  // The node that served the last read is the one killed, so the next read has to turn to another
  // replica.
  cluster->Kill(cluster->Calls(FileReadMCProc).back().node);
  EXPECT_TRUE(readsRight());

  // A server that refuses this procedure is asked again with the older one, whose request leaves
  // out the field for the highest compressor type.
  cluster->On(FileReadMCProc).Reject();
  EXPECT_TRUE(readsRight());
  const auto older = cluster->Requests<ReadFileRequest>(FileReadProc);
  ASSERT_EQ(older.size(), 1);
  EXPECT_FALSE(older[0].has_maxcompressortype());
}

TEST_F(ReadTest, GivesUpAtOnceWhenNoRetryCanHelp) {
  Connect();
  MakeFile({}, "data");
  // A status may arrive with either sign: -EIO is reported as EIO. The calls are cleared for each
  // status, so the count of one shows that none was retried.
  for (const int status : {EKEYEXPIRED, 20020, ENOSYS, EACCES, -EIO}) {
    cluster->ClearCalls();
    cluster->On(FileReadMCProc).Once().Fail(status);
    EXPECT_EQ(Read(0, 4), Error(std::abs(status)));
    EXPECT_EQ(cluster->Count(FileReadMCProc), 1);
  }
}

TEST_F(ReadTest, FollowsDataIntoATier) {
  struct Tier : TieredReader {
    int TieredReadRPC(const ReadArgs& args) override {
      // The first two attempts fail, so the read yields data just if the client tries the tier
      // again. A negative result is an error, a positive one the number of bytes.
      if (++calls < 3) return -EFAULT;
      IovCursor(args.iov).CopyFrom(reinterpret_cast<const uint8_t*>("cold"), 4);
      return 4;
    }
    int calls = 0;
  } tier;
  Connect();
  MakeFile({}, "warm");
  cluster->On(FileReadMCProc).Once().Fail(EMOVED);
  EXPECT_EQ(Read(0, 4), "warm");
  cluster->On(FileReadMCProc).Fail(EMOVED2);
  client->SetTieredReader(nullptr);  // The client's own follows it into its tier.
  EXPECT_EQ(Read(0, 4), Error(EMOVED2));
  client->SetTieredReader(&tier);
  EXPECT_EQ(Read(0, 4), "cold");
}

TEST_F(ReadTest, ReadsByNameAndLearnsTheInode) {
  Connect();
  const Fid fid = cluster->Put("/dir/named", "contents");
  const Fid dir = cluster->Stat("/dir").fid;
  EXPECT_EQ(Read(3, 100, {.dirFid = dir, .file = "named"}), "tents");
  // A read by name that does not ask for the inode leaves no reference to it behind; passing
  // retInode hands one to the caller.
  EXPECT_EQ(client->GetInodeTable().RefCount(fid), 0);
  EXPECT_EQ(Read(0, 3, {.dirFid = dir, .file = "named", .retInode = &file}), "con");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->primaryFid(), fid);
  EXPECT_EQ(file->fileSize(), 8);
}

TEST_F(ReadTest, AnOffloadReadGetsBlocksAsTheyAreStored) {
  Connect();
  const std::string contents = MixedBytes(80 * KiB, 1, /*noise=*/0);
  MakeFile({.compressor = FCT_LZ4});
  ASSERT_EQ(Write(0, contents), 0);
  ASSERT_EQ(Flush(), 0);
  cluster->On(FileReadMCProc).EditReply<ReadFileResponse>([](auto& reply) {
    reply.add_vcdlist()->set_len(7);
  });
  PageBatch pages;
  // Two pages receive the blocks and the third is where one of them is unpacked afterwards.
  pages.ReserveRegular(3);
  iovec iov[] = {pages.pages()[0], pages.pages()[1]};
  std::vector<VcdAttr> vcds;
  // The result counts bytes of the file, 16384, although the blocks arrive compressed and fill
  // less of their pages. Each block gets an entry of its own: iov[1] holds the one stored for
  // offset 72 KiB.
  ASSERT_EQ(client->ReadRPC({.inode = file.get(),
                             .startOff = 64 * KiB,
                             .reqLength = 2 * BlockSize,
                             .iov = iov,
                             .vcdList = &vcds,
                             .offloadCookie = 9}),
            2 * BlockSize);
  ASSERT_EQ(vcds.size(), 1);
  ASSERT_EQ(Compressor::Decompress(FCT_LZ4, &iov[1], 1, pages[2], BlockSize), BlockSize);
  EXPECT_TRUE(SameBytes({reinterpret_cast<char*>(pages[2]), BlockSize}, contents.substr(72 * KiB)));
  EXPECT_EQ(cluster->Requests<ReadFileRequest>(FileReadMCProc)[0].offloadreadcookie().cookie(), 9);
}

TEST_F(ReadTest, LocalDataStaysOffTheSocketWhileThereArePages) {
  Connect({.local = true});
  const std::string contents = MixedBytes(400 * KiB);
  const auto roundTrip = [&](bool local) {
    MakeFile({.compressor = FCT_LZ4});
    ASSERT_EQ(Write(0, contents), 0);
    uint64_t localBytes = 0;
    EXPECT_TRUE(
        SameBytes(Read(7, 400 * KiB, {.localBytesReadp = &localBytes}), contents.substr(7)));
    EXPECT_EQ(localBytes, local ? contents.size() - 7 : 0);
    // A local write passes its data in shared memory, so the call itself carries none.
    for (const auto& call : cluster->Calls(FileWriteMCProc)) EXPECT_EQ(call.dataLength == 0, local);
    for (const auto& request : cluster->Requests<ReadFileRequest>(FileReadMCProc)) {
      EXPECT_NE(request.isremote(), local);
    }
  };
  roundTrip(true);
  PageBatch hoard;
  // Takes every free shared page, which leaves the second round trip nothing to lend the server
  // and sends its data over the socket. The hoard must last until that round trip is over.
  ASSERT_TRUE(hoard.ReserveShared(shmem().GetNumAvailPages()));
  roundTrip(false);
}

TEST_F(ReadTest, ALocalServerFillsTheCallersOwnPages) {
  Connect({.local = true});
  const std::string contents = MixedBytes(3 * BlockSize);
  MakeFile({}, contents);
  PageBatch pages;
  ASSERT_TRUE(pages.ReserveShared(2));
  // Starting 100 bytes into a block leaves 8092 of its bytes for the first page and 500 for the
  // second. The server fills pages from the start of a block, so the first entry comes back moved
  // forward by 100 to where the wanted bytes begin.
  iovec iov[] = {{pages[0], BlockSize - 100}, {pages[1], 500}};
  ASSERT_EQ(client->ReadRPC(
                {.inode = file.get(), .startOff = 100, .reqLength = BlockSize + 400, .iov = iov}),
            BlockSize + 400);
  EXPECT_EQ(iov[0].iov_base, pages[0] + 100);
  EXPECT_EQ(cluster->Requests<ReadFileRequest>(FileReadMCProc)[0].shmindex(1),
            shmem().GetPageIndex(pages[1]));
  std::string delivered(BlockSize + 400, '?');
  IovCursor(iov).CopyTo(reinterpret_cast<uint8_t*>(delivered.data()), delivered.size());
  EXPECT_TRUE(SameBytes(delivered, contents.substr(100, BlockSize + 400)));
}

// The same with the caller's own shared-memory pages, as a page cache offers them: the read gives
// the caller others, into which the retry reads, and the caller never uses its own again.
TEST_F(ReadTest, CallersPagesOfALocalReadCutOffAreNotWrittenAfterIt) {
  Connect({.local = true});
  const std::string contents = MixedBytes(2 * BlockSize);
  MakeFile({}, contents);
  // The caller's own pages, which it hands to the read for good if the read says so.
  std::array<iovec, 2> iov;
  for (iovec& page : iov) {
    page = {shmem().AllocPage(), BlockSize};
    ASSERT_NE(page.iov_base, nullptr);
  }
  FreshPages fresh;
  const uint64_t lostBefore = shmem().GetNumLostPages();
  const MiniCluster::Gate held = cluster->On(FileReadMCProc).Once().Hold();
  std::atomic<int> result = 1;
  std::jthread reader([&] {
    result = client->ReadRPC({.inode = file.get(),
                              .startOff = 0,
                              .reqLength = 2 * BlockSize,
                              .iov = iov,
                              .replacedPages = &fresh});
  });
  // The held call must have reached the server before the next rule is set, or the cut could hit
  // this read instead of the short one below.
  held.WaitFor(1);
  cluster->On(FileReadMCProc).Once().Cut();
  // This read runs into the cut, which takes down the connection and the held call with it; both
  // reads then try again.
  EXPECT_TRUE(SameBytes(Read(0, 10), contents.substr(0, 10)));
  reader.join();
  EXPECT_EQ(result, 2 * BlockSize);
  EXPECT_EQ(fresh.size(), 2u);
  std::string delivered;
  for (const iovec& page : iov) delivered.append(static_cast<char*>(page.iov_base), page.iov_len);
  EXPECT_TRUE(SameBytes(delivered, contents));
  ExpectPagesLost(1 + 2);  // The cut read's, and the held one's.
  EXPECT_EQ(shmem().GetNumLostPages() - lostBefore, 1 + 2);
  // By now the entries name the replacement pages. Marking them before the held call goes on makes
  // a late write into them visible.
  for (const iovec& page : iov) memset(page.iov_base, 'x', BlockSize);
  held.Open();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const iovec& page : iov) {
    EXPECT_TRUE(std::string_view(static_cast<char*>(page.iov_base), BlockSize) ==
                std::string(BlockSize, 'x'));
  }
}

// A read whose first try was cut off gives the caller other pages; when its data has then moved
// into a tier, the tier fills those pages too, from the first, for they are the caller's now.
TEST_F(ReadTest, ATierFillsThePagesGivenInPlaceOfTheCallersOwn) {
  struct Tier : TieredReader {
    int TieredReadRPC(const ReadArgs& args) override {
      IovCursor(args.iov).CopyFrom(reinterpret_cast<const uint8_t*>(cold.data()), cold.size());
      return static_cast<int>(cold.size());
    }
    std::string cold = std::string(2 * BlockSize, 'c');
  } tier;
  Connect({.local = true});
  MakeFile({}, MixedBytes(2 * BlockSize));
  client->SetTieredReader(&tier);
  std::array<iovec, 2> iov;
  for (iovec& page : iov) {
    page = {shmem().AllocPage(), BlockSize};
    ASSERT_NE(page.iov_base, nullptr);
  }
  FreshPages fresh;
  // The first try is cut off, which costs the caller its pages; the retry meets the second rule
  // and is sent to the tier.
  cluster->On(FileReadMCProc).Once().Cut();
  cluster->On(FileReadMCProc).Fail(EMOVED2);
  EXPECT_EQ(client->ReadRPC({.inode = file.get(),
                             .startOff = 0,
                             .reqLength = 2 * BlockSize,
                             .iov = iov,
                             .replacedPages = &fresh}),
            2 * BlockSize);
  ExpectPagesLost(2);  // The caller's own, given up.
  ASSERT_EQ(fresh.size(), 2u);
  for (size_t i = 0; i < iov.size(); ++i) {
    EXPECT_EQ(iov[i].iov_base, fresh.page(i)) << "entry " << i;
    EXPECT_TRUE(std::string_view(reinterpret_cast<char*>(fresh.page(i)), BlockSize) ==
                std::string_view(tier.cold).substr(i * BlockSize, BlockSize))
        << "page " << i;
  }
  // The client outlives the local tier, so it has to let go of it before the test returns.
  client->SetTieredReader(nullptr);
}

// A local read whose connection goes down before the server has served it is sent again. The pool's
// pages that it lent the server are anyone's once given back, so the server must not write them
// after the read.
TEST_F(ReadTest, PoolPagesOfALocalReadCutOffAreNotWrittenAfterIt) {
  Connect({.local = true});
  const std::string contents = MixedBytes(2 * BlockSize);
  MakeFile({}, contents);
  std::string into(2 * BlockSize, '?');
  // Ordinary memory cannot be shared with the server, so the read borrows pages from the pool and
  // copies out of them.
  iovec iov = {into.data(), into.size()};
  const MiniCluster::Gate held = cluster->On(FileReadMCProc).Once().Hold();
  std::atomic<int> result = 1;
  std::jthread reader([&] {
    result = client->ReadRPC(
        {.inode = file.get(), .startOff = 0, .reqLength = 2 * BlockSize, .iov = {&iov, 1}});
  });
  held.WaitFor(1);
  cluster->On(FileReadMCProc).Once().Cut();
  EXPECT_TRUE(SameBytes(Read(0, 10), contents.substr(0, 10)));
  reader.join();
  EXPECT_EQ(result, 2 * BlockSize);
  // The pages of the two tries that the cut ended: nothing tells the one that never arrived from
  // the held one.
  ExpectPagesLost(3);
  PageBatch hoard;
  // Takes all the pages that the pool would still lend. Had a page of the held call been given
  // back, it would be among them, and a late write by the server would show as a change from 'x'.
  ASSERT_TRUE(hoard.ReserveShared(shmem().GetNumAvailPages()));
  for (const iovec& page : hoard.pages()) memset(page.iov_base, 'x', page.iov_len);
  const std::string untouched(BlockSize, 'x');
  const auto changed = [&] {
    return std::ranges::count_if(hoard.pages(), [&](const iovec& page) {
      return memcmp(page.iov_base, untouched.data(), BlockSize) != 0;
    });
  };
  held.Open();
  // Nothing tells when the server is done with the call, which it serves in well under a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Stops early once a page has changed, as that settles the matter; a good run waits out the full
  // second.
  while (changed() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(changed(), 0);
}

}  // namespace
}  // namespace vekt::fs
