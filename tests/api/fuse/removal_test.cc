/*
 * Tests how files and directories are removed through the FUSE calls, above all when the file is
 * still open. remove_ll unlinks a closed file at once but renames an open one to a hidden name,
 * and the last close then unlinks it; mark_delete sends nothing for an open file and leaves the
 * unlink to that close. The tests hold handles open, look at the cluster's names between the steps
 * and count the unlink calls sent.
 */
#include <string>
#include <vector>

#include "file/namespace/hidden_files.h"
#include "tests/api/fuse/fuse_fixture.h"

namespace vekt::fs {
namespace {

using FuseRemoval = FuseLl;

// A file "open" with cinum 40 and uniq 7 becomes ".fuseopen.40.7"; the fid's numbers keep two
// hidden files of the same name apart.
std::string Hidden(const std::string& name, const FidMsg& fid) {
  return ".fuse" + name + "." + std::to_string(fid.cinum()) + "." + std::to_string(fid.uniq());
}

std::string ReadAll(hdfsFS fs, hdfsFile file) {
  std::string data(64, '\0');
  // Reads at most 64 bytes in one call, enough for the short texts here, and turns a failure into
  // an empty string.
  const tSize got = hdfsPread(fs, file, 0, data.data(), static_cast<tSize>(data.size()));
  data.resize(got < 0 ? 0 : got);
  return data;
}

TEST_F(FuseRemoval, AClosedFileIsUnlinkedAndADirectoryRemovedAsAsked) {
  const FidMsg file = cluster.Put("/p/f", "x");
  cluster.Put("/p/full/inner", "y");
  FuseFid parent = ToFuse(cluster.Stat("/p").fid);
  FuseFid child = ToFuse(file);

  // A stale value, so that the 0 below shows that remove_ll clears errno on success.
  errno = 5;
  ASSERT_EQ(remove_ll(fs, &parent, "f", &child, false, false), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(cluster.Exists("/p/f"));

  FuseFid full = ToFuse(cluster.Stat("/p/full").fid);
  EXPECT_EQ(remove_ll(fs, &parent, "full", &full, false, false), ENOTEMPTY);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(cluster.Exists("/p/full/inner"));
  ASSERT_EQ(remove_ll(fs, &parent, "full", &full, true, false), 0);
  EXPECT_FALSE(cluster.Exists("/p/full"));

  // Without the child's fid the name is unlinked, and the server decides.
  cluster.MakeDir("/p/dir");
  EXPECT_NE(remove_ll(fs, &parent, "dir", nullptr, false, false), 0);
  EXPECT_TRUE(cluster.Exists("/p/dir"));
  EXPECT_EQ(remove_ll(fs, &parent, "missing", nullptr, false, false), ENOENT);

  // Bad arguments give -1 with errno set, whereas a removal that fails returns the error number
  // itself, like ENOTEMPTY above.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(remove_ll(fs, &parent, name, nullptr, false, false), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(remove_ll(fs, nullptr, "dir", nullptr, false, false), -1);
  EXPECT_EQ(remove_ll(nullptr, &parent, "dir", nullptr, false, false), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FuseRemoval, AnOpenFileLivesHiddenUntilItsLastClose) {
  for (const bool phantom : {false, true}) {
    SCOPED_TRACE(phantom ? "phantom directory" : "own directory");
    // A global flag that picks the directory the hidden file goes to; it is set back after the
    // loop.
    usePhantomFilesDir = phantom;
    const FidMsg file = cluster.Put("/p/open", "before");
    FuseFid parent = ToFuse(cluster.Stat("/p").fid);
    FuseFid child = ToFuse(file);
    hdfsFile held = hdfsOpenFile(fs, "/p/open", O_WRONLY | O_APPEND, 0, 0, 0);
    hdfsFile reader = hdfsOpenFile(fs, "/p/open", O_RDONLY, 0, 0, 0);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(reader, nullptr);
    // The unlink counts below start here, after the setup.
    cluster.ClearCalls();

    ASSERT_EQ(remove_ll(fs, &parent, "open", &child, false, false), 0);
    const std::string hidden =
        (phantom ? "/.vekt_phantom_files_dir/" : "/p/") + Hidden("open", file);
    EXPECT_FALSE(cluster.Exists("/p/open"));
    EXPECT_TRUE(cluster.Exists(hidden));
    EXPECT_EQ(ReadAll(fs, reader), "before");
    ASSERT_EQ(hdfsWrite(fs, held, " after", 6), 6);
    ASSERT_EQ(hdfsFlush(fs, held), 0);
    EXPECT_EQ(cluster.Get(hidden), "before after");
    // The first of two closes must send no unlink, since the reader still holds the file.
    EXPECT_EQ(hdfsCloseFile(fs, held), 0);
    EXPECT_EQ(cluster.Count(UnlinkProc), 0u);

    EXPECT_EQ(hdfsCloseFile(fs, reader), 0);
    EXPECT_FALSE(cluster.Exists(hidden));
    EXPECT_EQ(cluster.Count(UnlinkProc), 1u);
  }
  usePhantomFilesDir = false;
}

TEST_F(FuseRemoval, ARefusedHideLeavesTheFileWhereItWas) {
  cluster.MakeDir("/p");
  FuseFid parent = ToFuse(cluster.Stat("/p").fid);
  // Made here, so that its last close would know a name to unlink.
  hdfsFile held = hdfsOpenFile(fs, "/p/kept", O_WRONLY | O_CREAT, 0, 0, 0);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(hdfsWrite(fs, held, "data", 4), 4);
  ASSERT_EQ(hdfsFlush(fs, held), 0);
  FuseFid child = ToFuse(cluster.Stat("/p/kept").fid);

  // Hiding is a rename, so this fails just that step, once; the close must then not take the file
  // for a hidden one and unlink it.
  cluster.On(RenameProc).Once().Fail(EACCES);
  EXPECT_EQ(remove_ll(fs, &parent, "kept", &child, false, false), EACCES);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(hdfsCloseFile(fs, held), 0);
  EXPECT_EQ(cluster.Get("/p/kept"), "data");
  EXPECT_EQ(cluster.Count(UnlinkProc), 0u);
}

TEST_F(FuseRemoval, MarkDeleteDefersTheUnlinkToTheLastClose) {
  cluster.Put("/p/closed", "c");
  FuseFid parent = ToFuse(cluster.Stat("/p").fid);
  FuseFid closed = ToFuse(cluster.Stat("/p/closed").fid);

  bool canDelete = false;
  ASSERT_EQ(mark_delete(fs, &closed, &parent, &canDelete), 0);
  EXPECT_TRUE(canDelete);

  // Made here, so that its inode knows the name to unlink.
  hdfsFile held = hdfsOpenFile(fs, "/p/m", O_WRONLY | O_CREAT, 0, 0, 0);
  ASSERT_NE(held, nullptr);
  FuseFid child = ToFuse(cluster.Stat("/p/m").fid);
  ASSERT_EQ(mark_delete(fs, &child, &parent, &canDelete), 0);
  // canDelete is still true from the closed file, so false here shows that the call wrote it.
  EXPECT_FALSE(canDelete);
  EXPECT_TRUE(cluster.Exists("/p/m")) << "nothing is sent";
  EXPECT_EQ(hdfsCloseFile(fs, held), 0);
  EXPECT_FALSE(cluster.Exists("/p/m")) << "the last close unlinks it";

  EXPECT_EQ(mark_delete(fs, nullptr, &parent, &canDelete), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FuseRemoval, PlainForwards) {
  cluster.Put("/p/u", "u");
  cluster.MakeDir("/p/r");
  cluster.Put("/p/h", "h");
  FuseFid parent = ToFuse(cluster.Stat("/p").fid);
  ASSERT_EQ(unlink_ll(fs, &parent, "u"), 0);
  ASSERT_EQ(rmdir_ll(fs, &parent, "r"), 0);
  ASSERT_EQ(make_hidden(fs, &parent, "h"), 0);
  // make_hidden only puts .fuse before the name, without the fid's numbers that remove_ll adds.
  EXPECT_EQ(cluster.List("/p"), std::vector<std::string>{".fuseh"});

  // These forwards return -1 and put the reason in errno, even for a missing name, where remove_ll
  // returns ENOENT itself.
  EXPECT_EQ(unlink_ll(fs, &parent, "u"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(make_hidden(fs, &parent, ""), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rmdir_ll(fs, nullptr, "r"), -1);
  EXPECT_EQ(errno, EINVAL);

  // A removal made elsewhere: only the cached parent goes.
  FuseFid gone = {parent.cid, 12345, 1};
  EXPECT_EQ(unlink_ll_secondary(fs, &parent, &gone), 0);
  EXPECT_EQ(unlink_ll_secondary(fs, &parent, nullptr), -1);
}

}  // namespace
}  // namespace vekt::fs
