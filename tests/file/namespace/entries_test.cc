/*
 * Drives the client calls that create, link, rename, hide and remove single names, and checks how
 * they cope with lost, late, incomplete or rejected replies. A test plants entries in the cluster,
 * arms rules on a procedure with cluster.On, makes the client call, and then compares three views:
 * what the cluster holds (FidOf, Stat, List), what the client has cached (Cached) and what the
 * client finds (Lookup, Follow). Counts of requests show whether an answer came from the cache or
 * from a server. Cached is asked before Lookup, since a lookup may itself fill the cache.
 */
#include <functional>

#include "tests/file/namespace/namespace_test.h"

namespace vekt::fs {
namespace {

using EntriesTest = NamespaceTest;

TEST_F(EntriesTest, CreateSettlesALostReply) {
  cluster.On(CreateProc).Once().DropReply();
  cluster.On(CreateDevProc).Once().DropReply();
  EXPECT_EQ(Create(root, "file"), 0);
  // The dropped reply costs a second request. That one meets a name the client made itself, and
  // the call must tell this from a name made by someone else, for which it returns EEXIST.
  EXPECT_EQ(cluster.Count(CreateProc), 2u);

  VekClntFileAttr wanted, made;
  wanted.filesubType = FSTDevChar;
  wanted.major = 4;
  wanted.minor = 9;
  // The attributes must be filled from the resend's answer too, since the first answer never
  // arrived. The name is cached as after an undisturbed create.
  EXPECT_EQ(client->CreateDevice(root, "tty", wanted, "/tty", &made), 0);
  EXPECT_EQ(made.fid, FidOf("/tty"));
  EXPECT_EQ(std::pair(made.major, made.minor), std::pair(wanted.major, wanted.minor));
  EXPECT_EQ(Cached("/tty"), made.fid);
  EXPECT_EQ(cluster.List("/"), (Names{"file", "tty"}));
}

// The server carries out a request whose reply is lost, and the resend finds the work done. That
// answer is the lost try's success; the same answer with no try lost is still an error.
TEST_F(EntriesTest, AResendThatFindsItsOwnWorkDoneSucceeds) {
  cluster.Put("/file", "");
  cluster.MakeDir("/dir");
  cluster.Put("/from", "");
  cluster.Put("/taken", "");
  // Written by the mkdir case through its lambda and compared after the loop.
  Fid made;
  const struct {
    const char* name;
    MiniCluster::Proc proc;
    std::function<int()> call;
    const char* gone;  // What the call takes away, if anything.
    const char* there;
  } kCases[] = {
      {"unlink", UnlinkProc, [&] { return client->Unlink(root, "file"); }, "/file", nullptr},
      {"rmdir", RmdirProc, [&] { return client->Rmdir(root, "dir"); }, "/dir", nullptr},
      {"mkdir", MkdirProc, [&] { return client->Mkdir(root, "new", {}, &made); }, nullptr, "/new"},
      {"rename", RenameProc, [&] { return client->Rename(root, root, "from", "to"); }, "/from",
       "/to"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    cluster.ClearCalls();
    cluster.On(c.proc).Once().DropReply();
    // Mkdir goes out as MkdirSUProc unless a server rejects that, so this rule is the one that
    // hits the mkdir case. The sum of both counts is then 2 in every case: the lost try and its
    // resend.
    cluster.On(MkdirSUProc).Once().DropReply();
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(cluster.Count(c.proc) + cluster.Count(MkdirSUProc), 2u);
    if (c.gone != nullptr) {
      EXPECT_FALSE(cluster.Exists(c.gone));
    }
    if (c.there != nullptr) {
      EXPECT_TRUE(cluster.Exists(c.there));
    }
    // Takes away rules that did not fire. The unlink case, for example, sends no MkdirSUProc, and
    // its leftover rule would drop one more reply in the mkdir case.
    cluster.ClearRules();
  }
  EXPECT_EQ(made, FidOf("/new"));

  // The sources are gone and no try is lost, so ENOENT stands. In the rename "/taken" exists,
  // which shows that a present target alone is not taken as proof of success.
  EXPECT_EQ(client->Unlink(root, "file"), ENOENT);
  EXPECT_EQ(client->Rmdir(root, "dir"), ENOENT);
  EXPECT_EQ(client->Rename(root, root, "from", "taken"), ENOENT);
  // A try lost before the server saw it, and the new name is not there: someone else took the
  // source meanwhile.
  cluster.Remove("/to");
  cluster.ClearCalls();
  cluster.On(RenameProc).Once().Cut();
  EXPECT_EQ(client->Rename(root, root, "to", "again"), ENOENT);
  EXPECT_EQ(cluster.Count(RenameProc), 2u);
}

TEST_F(EntriesTest, CreateSendsTheCallersChoices) {
  const uint32_t gids[] = {77};
  // The identity belongs to the calling thread, and the create must carry it to the server: uid
  // 1234 and gid 77 come back in the attributes.
  client->SetThreadLocalUserInfo(1234, gids, 77);
  cluster.On(CreateProc).EditReply<CreateResponse>([](auto& r) { r.set_containernumblocks(5); });
  VekClntFileAttr wanted, made;
  wanted.mode = 0640;
  // The mask names the chunk size alone, yet the mode is expected to reach the server as well.
  wanted.mask = ChunkSizeBit;
  wanted.chunkSize = 1 << 20;
  uint64_t containerSize = 0;
  InodeRef inode;
  ASSERT_EQ(client->Create(root, "f", wanted, &inode,
                           {.path = "/f", .respFattr = &made, .nameSizeInBytes = &containerSize}),
            0);
  EXPECT_EQ(std::tuple(made.mode & 0777, made.uid, made.gid), std::tuple(0640, 1234, 77));
  EXPECT_EQ(made.chunkSize, 1u << 20);
  // The reply counts blocks and the caller gets bytes: 5 blocks of 8192 bytes are 40960.
  EXPECT_EQ(containerSize, 40960u);
  EXPECT_EQ(Cached("/f"), FidOf("/f"));
  EXPECT_EQ(Lookup("/f"), FidOf("/f"));
  // The create stored the name, so the lookup above needed no path walk.
  EXPECT_EQ(cluster.Count(PathWalkPlusProc), 0u);
}

TEST_F(EntriesTest, CreateOnATakenName) {
  const Fid file = cluster.Put("/file", "theirs");
  cluster.MakeDir("/dir");
  cluster.Symlink("/link", "/file");

  InodeRef inode;
  VekClntFileAttr found;
  // What is in the way decides the outcome. A directory gives EISDIR and no inode, while a file
  // gives EEXIST together with its inode and attributes, so a caller can go on with the existing
  // file. The size of 6 is the length of "theirs".
  EXPECT_EQ(client->Create(root, "dir", {}, &inode), EISDIR);
  EXPECT_FALSE(inode);
  EXPECT_EQ(client->Create(root, "file", {}, &inode, {.respFattr = &found}), EEXIST);
  ASSERT_TRUE(inode);
  EXPECT_EQ(found.fid, file);
  EXPECT_EQ(found.fileSize, 6u);
  EXPECT_EQ(client->CreateDevice(root, "file", {.filesubType = FSTDevPipe}, {}, nullptr), EEXIST);

  // A link that was in the way must still be followed afterwards.
  Fid store;
  // Passing the path invites the create to cache it. An entry that gave the link's own fid as the
  // end of "/link" would keep Follow from reaching "/file".
  EXPECT_EQ(client->Create(root, "link", {}, &inode, {.path = "/link"}), EEXIST);
  EXPECT_EQ(client->CreateKvStore(root, "link", {}, &store), EEXIST);
  // The fid of the name's holder is reported along with EEXIST, and it is the link's own, not its
  // target's.
  EXPECT_EQ(store, FidOf("/link"));
  EXPECT_EQ(Follow("/link"), file);
}

// Another thread takes a name away just after it was made, and its reply comes before the
// create's: the create answers its caller, but leaves no name or path in the caches that leads to
// what was taken away. A create begun after that stores its name as before.
TEST_F(EntriesTest, ACreateAnsweredAfterItsNameWasTakenAwayLeavesNoEntry) {
  Fid fid;
  VekClntFileAttr attr;
  InodeRef inode;
  const auto unlink = [&](const char* name) { EXPECT_EQ(client->Unlink(root, name), 0); };
  const auto rename = [&](const char* name) {
    EXPECT_EQ(client->Rename(root, root, name, std::string(name) + ".moved"), 0);
  };
  const struct {
    // Serves as trace label and as entry name in the root, so it must differ between the cases.
    const char* name;
    MiniCluster::Proc proc;
    std::function<int(const char* name)> create;
    // Unlink and rename are both tried, because either one must make a create that is still under
    // way drop its cache entry.
    std::function<void(const char* name)> takeAway;
  } kCases[] = {
      {"file", CreateProc,
       [&](const char* name) {
         return client->Create(root, name, {}, &inode, {.path = std::string("/") + name});
       },
       unlink},
      {"moved-file", CreateProc,
       [&](const char* name) {
         return client->Create(root, name, {}, &inode, {.path = std::string("/") + name});
       },
       rename},
      {"pipe", CreateDevProc,
       [&](const char* name) {
         return client->CreateDevice(root, name, {.filesubType = FSTDevPipe},
                                     std::string("/") + name, &attr);
       },
       unlink},
      {"kv", CreateKvstoreProc,
       [&](const char* name) { return client->CreateKvStore(root, name, {}, &fid); }, rename},
      {"dir", MkdirSUProc, [&](const char* name) { return client->Mkdir(root, name, {}, &fid); },
       rename},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    // The edit leaves the bytes alone and is used for its moment: the server has made the name,
    // but the client has not yet seen the reply. Once keeps the second create below undisturbed.
    cluster.On(c.proc).Once().EditBytes([&](std::string&, std::string&) { c.takeAway(c.name); });
    ASSERT_EQ(c.create(c.name), 0);
    cluster.ClearRules();
    EXPECT_EQ(Cached(path), Fid());
    EXPECT_EQ(Lookup(path), Fid());

    // The name is free again, because the first entry was unlinked or now ends in ".moved". This
    // create starts after the removal, so its entry may be kept.
    ASSERT_EQ(c.create(c.name), 0);
    cluster.ClearCalls();
    EXPECT_EQ(Lookup(path), FidOf(path));
    // Zero walks prove that the lookup was answered from the cache.
    EXPECT_EQ(cluster.Count(PathWalkPlusProc), 0u);
  }
}

TEST_F(EntriesTest, KvStoreTakesOnlyKnownKeyTypes) {
  VekClntFileAttr wanted;
  Fid store;
  wanted.keytype = 4;
  EXPECT_EQ(client->CreateKvStore(root, "kv", wanted, &store), EINVAL);
  // The unknown key type is turned down by the client itself, before a request is sent.
  EXPECT_EQ(cluster.Count(CreateKvstoreProc), 0u);
  wanted.keytype = VarKey;
  ASSERT_EQ(client->CreateKvStore(root, "kv", wanted, &store), 0);
  EXPECT_EQ(store, FidOf("/kv"));
  EXPECT_EQ(cluster.Stat("/kv").attr.keytype(), VarKey);
}

TEST_F(EntriesTest, ASuccessWithoutItsAnswerIsNotOne) {
  const Fid file = cluster.Put("/file", "");
  const auto noChild = [](auto& reply) { reply.clear_child(); };
  // The two rules for CreateProc remove different parts of the answer, the child's fid and its
  // attributes. Lacking either one must fail the create.
  cluster.On(CreateProc).Once().EditReply<CreateResponse>(noChild);
  cluster.On(CreateProc).EditReply<CreateResponse>([](auto& r) { r.clear_postchildattr(); });
  cluster.On(MkdirSUProc).EditReply<MkdirResponse>(noChild);
  cluster.On(SymlinkProc).EditReply<SymlinkResponse>(noChild);
  cluster.On(CreateDevProc).EditReply<CreateDevResponse>(noChild);
  cluster.On(CreateKvstoreProc).EditReply<CreateKvstoreResponse>(noChild);
  cluster.On(HardLinkProc).EditReply<HardLinkResponse>([](auto& r) { r.clear_postsourceattr(); });

  Fid fid;
  VekClntFileAttr attr;
  EXPECT_EQ(Create(root, "a"), EINVAL);
  EXPECT_EQ(Create(root, "b"), EINVAL);
  EXPECT_EQ(client->Mkdir(root, "c", {}, &fid), EINVAL);
  // The server does make "/d" although the client reports EINVAL, which is why Readlink below has
  // a link to read.
  EXPECT_EQ(client->createSymlink(root, "x", "d", &fid), EINVAL);
  EXPECT_EQ(client->CreateDevice(root, "e", {.filesubType = FSTDevPipe}, {}, &attr), EINVAL);
  EXPECT_EQ(client->CreateKvStore(root, "f", {}, &fid), EINVAL);
  // The calls above share this variable, so it also shows that none of them stored a fid when
  // failing.
  EXPECT_EQ(fid, Fid());
  cluster.On(ReadlinkProc).EditReply<ReadlinkResponse>([](auto& r) { r.clear_symname(); });
  std::string target;
  EXPECT_EQ(client->Readlink(FidOf("/d"), &target), EINVAL);

  // Unless the answer was not asked for, or is only attributes.
  EXPECT_EQ(client->createSymlink(root, "x", "g"), 0);
  EXPECT_EQ(client->CreateDevice(root, "h", {.filesubType = FSTDevPipe}, {}, nullptr), 0);
  EXPECT_EQ(client->Link(file, root, "i", &attr), 0);
}

TEST_F(EntriesTest, MkdirTellsWhatHasTheName) {
  const Fid dir = cluster.MakeDir("/dir");
  const Fid volume = cluster.CreateVolume("v", "/mount");
  const Fid link = cluster.Symlink("/link", "/dir");
  const Fid file = cluster.Put("/file", "");
  // Outside fuse mode a link or mount that leads to a directory counts as success and yields the
  // directory's fid, and a plain file yields no fid. In fuse mode links are not followed, and the
  // fid of whatever holds the name comes back with EEXIST.
  const struct {
    const char* name;
    bool fuse;
    int err;
    Fid fid;
  } kCases[] = {
      {"dir", false, EEXIST, dir},    {"mount", false, 0, volume},  {"link", false, 0, dir},
      {"file", false, EEXIST, Fid()}, {"link", true, EEXIST, link}, {"file", true, EEXIST, file},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client->SetFuseClient(c.fuse);
    Fid fid;
    VekClntFileAttr attr;
    EXPECT_EQ(client->Mkdir(root, c.name, {}, &fid, &attr), c.err);
    EXPECT_EQ(fid, c.fid);
    // Both link cases return the link's own attributes, even the one whose fid is that of the
    // target directory.
    EXPECT_EQ(attr.fileType == FTSymlink, std::string_view(c.name) == "link");
  }
}

TEST_F(EntriesTest, OldServersGetTheOrdinaryProcedures) {
  cluster.On(MkdirSUProc).Reject();
  cluster.On(SetattrSUProc).Reject();
  Fid fid;
  EXPECT_EQ(client->Mkdir(root, "a", {}, &fid), 0);
  EXPECT_EQ(client->Mkdir(root, "b", {}, &fid), 0);
  EXPECT_EQ(Truncate(cluster.Put("/f", "data"), 1), 0);
  // One rejection is remembered for both procedures. The first Mkdir tries MkdirSUProc and falls
  // back; the second Mkdir and the truncation go straight to the ordinary ones, giving 1, 2 and 1
  // requests.
  EXPECT_EQ(cluster.Count(MkdirSUProc) + cluster.Count(SetattrSUProc), 1u);
  EXPECT_EQ(cluster.Count(MkdirProc), 2u);
  EXPECT_EQ(cluster.Count(SetattrProc), 1u);

  EXPECT_EQ(client->Mkdir(root, "bucket", {.isBucketDir = true}, &fid), 0);
  EXPECT_EQ(cluster.Count(S3CreateBucketDirProc), 1u);
}

TEST_F(EntriesTest, AFailedRemovalStillForgetsTheName) {
  ASSERT_EQ(Create(root, "f"), 0);
  // Removed behind the client's back, so the cached name is now stale. The clock stands still and
  // will not expire it; the failed unlink has to drop it.
  cluster.Remove("/f");
  EXPECT_EQ(client->Unlink(root, "f"), ENOENT);
  EXPECT_EQ(Lookup("/f"), Fid());
}

TEST_F(EntriesTest, TheLastCloseRemovesOnlyTheHiddenFile) {
  client->SetFuseClient(true);
  const Fid dir = cluster.MakeDir("/dir");
  for (const bool phantom : {false, true}) {
    SCOPED_TRACE(phantom);
    usePhantomFilesDir = phantom;
    InodeRef open;
    ASSERT_EQ(client->Create(dir, "f", {}, &open), 0);
    const Fid file = FidOf("/dir/f");
    // Marks the open file for removal at its last close. It has to come before the hiding, which
    // moves the file to the name that the close will remove.
    ASSERT_TRUE(client->GetInodeTable().MarkDelete(file, dir));

    Fid holder;
    cluster.On(PathWalkPlusProc).Fail(EIO);  // Hiding must not depend on a lookup.
    ASSERT_EQ(client->MakeHidden(dir, file, "f", &holder), 0);
    cluster.ClearRules();
    const std::string where = phantom ? "/.vekt_phantom_files_dir" : "/dir";
    // Built from the file's own numbers: cinum 40 and uniq 7 would give "/dir/.fusef.40.7".
    const std::string hidden =
        where + "/.fusef." + std::to_string(file.cinum) + "." + std::to_string(file.uniq);
    EXPECT_EQ(holder, FidOf(where));
    EXPECT_EQ(FidOf(hidden), file);

    // A new file takes the old name while the first is still open. A close that removed by the old
    // name would delete this one.
    cluster.Put("/dir/f", "new");
    // Drops the last reference, which is the close.
    open = {};
    EXPECT_FALSE(cluster.Exists(hidden));
    EXPECT_EQ(cluster.Get("/dir/f"), "new");
    // Frees the name for the second round.
    cluster.Remove("/dir/f");
  }
  EXPECT_EQ(cluster.Stat("/.vekt_phantom_files_dir").attr.mode() & 07777, 01777u);
}

TEST_F(EntriesTest, AnOpenFileFollowsItsRenameToTheLongestName) {
  client->SetFuseClient(true);
  const std::string name(250, 'n');
  // ".fuse" and 249 letters make 254 characters, one letter short of ".fuse" before the whole
  // name. A hidden name cut by that one letter would collide with this file.
  const std::string neighbour = "/.fuse" + name.substr(1);
  cluster.Put(neighbour, "kept");
  InodeRef open;
  ASSERT_EQ(client->Create(root, name, {}, &open), 0);
  ASSERT_TRUE(client->GetInodeTable().MarkDelete(FidOf("/" + name), root));
  EXPECT_EQ(client->MakeHidden(root, ""), EINVAL);
  ASSERT_EQ(client->MakeHidden(root, name), 0);
  open = {};
  // The open file is gone under both its names, so the close knew the new one, and the neighbour
  // was neither replaced nor removed.
  EXPECT_EQ(cluster.List("/"), Names{neighbour.substr(1)});
}

}  // namespace
}  // namespace vekt::fs
