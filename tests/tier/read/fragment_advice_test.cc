/*
 * Checks when advice for a tiered file's fragment is sent to the file server, and that a failed
 * attempt is remembered on the file's inode. The steps share that inode and must keep their order,
 * as the last failure blocks further advice.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "tests/support/test_client.h"
#include "tier/read/fragment_reads.h"

namespace vekt::fs {
namespace {

const MiniCluster::Proc kAdvise(FileServerProgramId, AdviseFileProc);

TEST(TieredFragAdvise, ChecksTheFragmentAndRemembersOfflineContainers) {
  MiniCluster cluster;
  TestClient client(cluster);
  const FidMsg file = cluster.Put("/file", "offloaded");
  // The size is 65536 bytes, so a stripelet of 65537 is one byte too large and one of 65536 just
  // fits.
  const FidMsg fragment = cluster.Put("/fragment", std::string(8 * 8192, 'f'));
  VekClntFileAttr fattr;
  ASSERT_EQ(client->GetAttr(Fid(file), &fattr), 0);
  const InodeRef inode = client->GetInodeTable().GetInodeWithRef2(Fid(file), fattr);
  ASSERT_TRUE(inode);
  FragmentReads& reads = client->fragmentReads();
  const std::string token = "opens it";

  // Smaller than a stripelet: nothing is sent.
  EXPECT_EQ(reads.TieredFragAdvise(*inode, fragment, 0, 8192, &token, 0, 65537), -ENOENT);
  EXPECT_EQ(cluster.Count(kAdvise), 0u);
  // Large enough, the advice carries the token.
  EXPECT_EQ(reads.TieredFragAdvise(*inode, fragment, 0, 8192, &token, 5, 65536), 0);
  const auto sent = cluster.Requests<AdviseFileRequest>(kAdvise);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tieredaccesstoken(), token);
  EXPECT_EQ(sent[0].tieredtokenexpirytime(), 5u);

  // A fragment whose attributes cannot be read marks its container offline for the file.
  FidMsg missing = fragment;
  // Only cinum changes, so the missing fragment is in the same container as the good one.
  missing.set_cinum(fragment.cinum() + 1000);
  EXPECT_LT(reads.TieredFragAdvise(*inode, missing, 0, 8192, &token, 0, 0), 0);
  cluster.ClearCalls();
  // The fragment that was advised before is now refused without any call.
  EXPECT_EQ(reads.TieredFragAdvise(*inode, fragment, 0, 8192, &token, 0, 0), -ENODEV);
  EXPECT_EQ(cluster.Calls().size(), 0u);
}

}  // namespace
}  // namespace vekt::fs
