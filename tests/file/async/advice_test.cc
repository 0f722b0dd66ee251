#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "cluster/call/fsrv_comms.h"
#include "file/async/async_file_advice.h"
#include "file/data/advise_ops.h"
#include "file/data/file_advice.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kAdviseProc(FileServerProgramId, AdviseFileProc);

// What one request advised: whether it went to the primary fid, its offset and count.
using Sent = std::tuple<bool, uint64_t, uint64_t>;

// Both drivers cut a range alike and skip what fails; the table is the file server's view.
TEST(FileAdvice, BothDriversSendOneRequestPerPieceOfTheRange) {
  MiniCluster cluster;
  TestClient client(cluster);
  constexpr uint64_t kMiB = 1 << 20;
  SetattrMsg big;
  big.set_chunksize(268435456);
  big.set_datainprimaryfid(true);
  cluster.MakeDir("/big", big);
  const FidMsg wide = cluster.Put("/big/file", std::string(200000, 'w'));
  SetattrMsg small;
  small.set_chunksize(kMiB);
  small.set_datainprimaryfid(true);
  cluster.MakeDir("/small", small);
  const FidMsg narrow = cluster.Put("/small/file", std::string(3 * kMiB, 'n'));
  const std::string token = "tier token";
  const struct {
    const char* name;
    FidMsg file;
    uint64_t offset, length;
    bool adviseFid;
    std::function<void()> rule;
    std::vector<Sent> sent;
  } kCases[] = {
      {"across 64 KiB",
       wide,
       60000,
       10000,
       false,
       [] {},
       {{true, 60000, 5536}, {false, 65536, 4464}}},
      {"within the first 64 KiB", wide, 100, 1000, false, [] {}, {{true, 100, 1000}}},
      {"across a chunk",
       narrow,
       kMiB / 2,
       kMiB,
       false,
       [] {},
       {{false, kMiB / 2, kMiB / 2}, {false, 0, kMiB / 2}}},
      {"to the end", narrow, 3 * kMiB - 100, 0, false, [] {}, {{false, kMiB - 100, 100}}},
      {"past the end", narrow, 3 * kMiB + 5, 10, false, [] {}, {}},
      {"cut at the end", wide, 190000, 50000, false, [] {}, {{false, 190000, 10000}}},
      {"the primary fid alone", narrow, 10, 2 * kMiB, true, [] {}, {{true, 10, 2 * kMiB}}},
      {"a failed piece",
       narrow,
       kMiB / 2,
       kMiB,
       false,
       [&] { cluster.On(kAdviseProc).Once().Fail(EIO); },
       {{false, kMiB / 2, kMiB / 2}, {false, 0, kMiB / 2}}},
  };
  for (const auto& c : kCases) {
    for (const bool async : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (async ? ", asynchronous" : ", blocking"));
      cluster.ClearRules();
      cluster.ClearCalls();
      c.rule();
      VekClntFileAttr fattr;
      ASSERT_EQ(client->GetAttr(Fid(c.file), &fattr), 0);
      const InodeRef inode = client->GetInodeTable().GetInodeWithRef2(Fid(c.file), fattr);
      ASSERT_TRUE(inode);
      const int err = async ? AsyncFileAdvice(*client, client->asyncChunkFids())
                                  .AdviseFile(*inode, ADVISE_FILE_WILLNEED, c.offset, c.length,
                                              c.adviseFid, &token, 77)
                                  .Wait()
                            : client->AdviseFile(*inode, ADVISE_FILE_WILLNEED, c.offset, c.length,
                                                 c.adviseFid, &token, 77);
      EXPECT_EQ(err, 0);
      std::vector<Sent> sent;
      for (const AdviseFileRequest& r : cluster.Requests<AdviseFileRequest>(kAdviseProc)) {
        sent.emplace_back(r.fid().cinum() == c.file.cinum(), r.offset(), r.count());
        EXPECT_EQ(r.type(), ADVISE_FILE_WILLNEED);
        EXPECT_EQ(r.tieredaccesstoken(), token);
        EXPECT_EQ(r.tieredtokenexpirytime(), 77u);
        EXPECT_TRUE(r.has_creds());
      }
      EXPECT_EQ(sent, c.sent);
    }
  }
}

TEST(FileAdvice, OneFidIsAdvisedAsNeededOrNoLongerNeeded) {
  MiniCluster cluster;
  TestClient client(cluster);
  const FidMsg file = cluster.Put("/file", "contents");
  for (const bool needed : {true, false}) {
    cluster.ClearCalls();
    EXPECT_EQ(FsrvComms::RunOnFileQueue(*client, AdviseFidOp{Fid(file), 3, 4, needed}).Wait(), 0);
    const auto sent = cluster.Requests<AdviseFileRequest>(kAdviseProc);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), needed ? ADVISE_FILE_WILLNEED : ADVISE_FILE_DONTNEED);
    EXPECT_EQ(sent[0].offset(), 3u);
    EXPECT_EQ(sent[0].count(), 4u);
  }
}

}  // namespace
}  // namespace vekt::fs
