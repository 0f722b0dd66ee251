/*
 * Runs a client against a test cluster and checks attribute calls from both ends: the request the
 * server receives, and the result, cached inode and file contents that follow. cluster.On makes
 * the server refuse a call or answer it incompletely, while Requests and Count tell what was sent.
 * That also shows which calls are turned down before they reach the server.
 */
#include "tests/file/namespace/namespace_test.h"

namespace vekt::fs {
namespace {

using AttributesTest = NamespaceTest;

TEST_F(AttributesTest, SendsExactlyWhatTheMaskSelects) {
  const Fid file = cluster.Put("/f", "data");
  VekClntFileAttr values;
  // More is filled in than a single case selects, so an unselected field in a request would show.
  // Times are in milliseconds: 5,000,123 becomes 5000 s and 1230 units of 100 microseconds.
  values.mode = 0600;
  values.uid = 11;
  values.gid = 12;
  values.mtime = 5'000'123;
  values.atime = 6'000'000;
  values.fileSize = uint64_t{5} << 32;
  values.chunkSize = 1 << 20;
  values.compressorType = 3;
  values.audit = values.diskFlushEnabled = true;
  const auto time = [](FileTimeMsg* msg, uint32_t sec, uint32_t husec) {
    msg->set_sec(sec);
    msg->set_husec(husec);
  };
  // ServerMtimeBit is dropped when the client gives an mtime itself, but sent beside an atime. A
  // truncation brings both server times along. ReplBit with ServerAtimeBit leaves the attributes
  // empty, though a request still goes out.
  const struct {
    int mask;
    std::function<void(SetattrMsg&)> expect;
  } kCases[] = {
      {ModeBit | UserBit | GroupBit,
       [](auto& m) { m.set_mode(0600), m.set_uid(11), m.set_gid(12); }},
      {MtimeBit | ServerMtimeBit, [&](auto& m) { time(m.mutable_mtime(), 5000, 1230); }},
      {AtimeBit | ServerMtimeBit,
       [&](auto& m) { time(m.mutable_atime(), 6000, 0), m.set_setservermtime(true); }},
      {ServerCtimeBit | AuditBit, [](auto& m) { m.set_setserverctime(true), m.set_audit(true); }},
      {CompressBit | CompressorTypeBit | ChunkSizeBit,
       [](auto& m) { m.set_cancompress(true), m.set_compressortype(3), m.set_chunksize(1 << 20); }},
      {WireSecureBit | DiskFlushBit,
       [](auto& m) { m.set_wiresecurityenabled(false), m.set_diskflushenabled(true); }},
      {CompositePolicyIdBit, [](auto& m) { m.set_compositepolicyid(0); }},
      {TruncateBit,
       [&](auto& m) {
         m.set_size64(values.fileSize), m.set_setservermtime(true), m.set_setserverctime(true);
       }},
      {ReplBit | ServerAtimeBit, [](auto&) {}},
  };
  // Refusing each call leaves the file as it was, so the cases do not affect one another; the
  // requests are recorded all the same.
  cluster.On(SetattrSUProc).Fail(EPERM);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mask);
    values.mask = c.mask;
    EXPECT_EQ(client->SetAttr(file, values, true, nullptr, false), EPERM);
    SetattrMsg expected;
    c.expect(expected);
    const SetattrRequest sent = cluster.Requests<SetattrRequest>(SetattrSUProc).back();
    EXPECT_EQ(sent.sattr().SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(sent.checkpermsforowner(), c.mask == TruncateBit);
  }

  client->SetFuseClient(true);
  EXPECT_EQ(Truncate(file, 0), EPERM);
  EXPECT_FALSE(cluster.Requests<SetattrRequest>(SetattrSUProc).back().checkpermsforowner());
}

TEST_F(AttributesTest, OnlyAnAcceptedTruncationChangesTheCachedSize) {
  const Fid file = cluster.Put("/f", "0123456789");
  InodeRef open;
  // EEXIST still hands out a reference to the existing file's inode, through which the cached size
  // is watched.
  ASSERT_EQ(client->Create(root, "f", {}, &open), EEXIST);

  cluster.On(SetattrSUProc).Once().Fail(EACCES);
  EXPECT_EQ(Truncate(file, 2), EACCES);
  EXPECT_EQ(open->fileSize(), 10u);
  EXPECT_EQ(cluster.Get("/f"), "0123456789");

  EXPECT_EQ(Truncate(file, 2), 0);
  EXPECT_EQ(open->fileSize(), 2u);
  EXPECT_EQ(cluster.Get("/f"), "01");
}

TEST_F(AttributesTest, SetAttrThatSendsNothing) {
  const Fid file = cluster.Put("/f", "data");
  VekClntFileAttr values, result;
  // With an empty mask the call just fetches attributes, so the failure of that fetch is what it
  // returns.
  cluster.On(GetattrProc).Once().Fail(EACCES);
  EXPECT_EQ(client->SetAttr(file, values, false, &result, false), EACCES);
  EXPECT_EQ(client->SetAttr(file, values, false, &result, false), 0);
  EXPECT_EQ(result.fileSize, 4u);

  values.mask = UserBit;
  // Refused before a request is made, as the count of 0 below shows.
  values.uid = -1;
  EXPECT_EQ(client->SetAttr(file, values, false, nullptr, false), EINVAL);
  EXPECT_EQ(cluster.Count(SetattrSUProc), 0u);
}

TEST_F(AttributesTest, AccessTimeComesFromTheServer) {
  InodeRef open;
  VekClntFileAttr made;
  ASSERT_EQ(client->Create(root, "f", {}, &open, {.respFattr = &made}), 0);
  cluster.AdvanceTime(1000);
  ASSERT_EQ(client->DoUpdateAtime(made.fid), 0);
  // 1000 s is 1,000,000 in the milliseconds of atime; the bound allows one second less. The held
  // inode shows the new time without another fetch by the test.
  EXPECT_GE(open->fattr().atime, made.atime + 999'000);
}

TEST_F(AttributesTest, PunchHoleCountsInWholeClusters) {
  const Fid file = cluster.Put("/f", std::string(3 << 16, 'x'));
  VekClntFileAttr attr;
  ASSERT_EQ(client->PunchHole(file, 1, 1, &attr), 0);
  EXPECT_EQ(attr.fileSize, 3u << 16);
  const std::string data(1 << 16, 'x');
  EXPECT_TRUE(cluster.Get("/f") == data + std::string(1 << 16, '\0') + data);

  cluster.On(PunchHoleProc).Fail(EPERM);
  // The numbers are the first and last 64 KiB cluster, both included. From 2 to 1 runs backwards
  // and is refused without a request: EINVAL, not the server's EPERM.
  EXPECT_EQ(client->PunchHole(file, 2, 1, &attr), EINVAL);
  EXPECT_EQ(client->PunchHole(file, 70'000, UINT32_MAX, &attr), EPERM);
  const auto sent = cluster.Requests<PunchHoleRequest>(PunchHoleProc);
  ASSERT_EQ(sent.size(), 2u);
  // 70,000 * 65,536, already more than 32 bits hold. The end is (4,294,967,295 + 1) * 65,536 =
  // 2^48, as the last cluster is included.
  EXPECT_EQ(sent[1].start(), 4'587'520'000u);
  EXPECT_EQ(sent[1].start() + sent[1].length(), uint64_t{1} << 48);
}

TEST_F(AttributesTest, SizeAndRootNeedTheirAnswers) {
  const Fid file = cluster.Put("/f", "data");
  cluster.On(GetattrProc).Once().EditReply<GetattrResponse>([](auto& r) { r.clear_attr(); });
  cluster.On(GetRootProc).Once().EditReply<GetRootResponse>([](auto& r) { r.clear_fid(); });
  uint64_t size = 9;
  Fid fid = file;
  // Without attributes in the reply the call fails and sets size to 0; without a root Fid,
  // GetRootInfo fails and leaves fid as it was.
  EXPECT_EQ(client->GetFileSize(file, &size), EINVAL);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(client->GetRootInfo(&fid), EINVAL);
  EXPECT_EQ(fid, file);

  EXPECT_EQ(client->GetFileSize(file, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(client->GetRootInfo(&fid), 0);
  EXPECT_EQ(fid, root);
}

}  // namespace
}  // namespace vekt::fs
