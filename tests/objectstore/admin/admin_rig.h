// A mini cluster with its host-statistics service, a client, and readers of what the cluster
// stores of the object store's tables and buckets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "objectstore/bucket/error_text.h"
#include "proto/common.pb.h"
#include "proto/dbserver.pb.h"
#include "proto/zivuobjectstore.pb.h"
#include "proto/zivus3server.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"
#include "tests/support/test_client.h"
#include "volume_host.h"

namespace vekt::fs {

inline MiniCluster::Proc S3Proc(int procedure) { return {ProgramId::ZivuS3Server, procedure}; }
inline MiniCluster::Proc ZivuProc(int procedure) { return {ZivuProgramId, procedure}; }

// An error buffer with a canary past the 200 bytes that the calls may write.
struct ErrorBuffer {
  ErrorBuffer() { std::memset(bytes, 'x', sizeof(bytes)); }
  char* get() { return bytes; }
  // The text, which must end within the 200 bytes and leave the canary alone.
  std::string text() const {
    EXPECT_EQ(bytes[kObjectStoreErrorLen], 'x');
    const void* end = std::memchr(bytes, '\0', kObjectStoreErrorLen);
    EXPECT_NE(end, nullptr);
    return end != nullptr ? std::string(bytes) : std::string();
  }
  bool untouched() const { return bytes[0] == 'x' && bytes[kObjectStoreErrorLen] == 'x'; }

  char bytes[kObjectStoreErrorLen + 1];
};

struct AdminRig {
  static constexpr const char* kDomain = "primary";
  static constexpr const char* kAccount = "acct";

  AdminRig() { clock.SkipSleeps(); }

  // Makes the account kAccount of kDomain, the first of the cluster: its id is 1.
  void MakeAccount() {
    S3AccountProperties props;
    props.mutable_storageclassprops()->set_desiredrepl(3);
    props.mutable_storageclassprops()->set_labelname("gold");
    ErrorBuffer err;
    ASSERT_EQ(client->createS3Account(kDomain, kAccount, props, argBuf, sizeof(argBuf), err.get()),
              0)
        << err.text();
  }

  // What the cluster keeps of the table at `path`: its attributes and families by name.
  struct Stored {
    FidMsg fid;
    AttrMsg attr;
    TableAttr tattr;
    std::map<std::string, ColumnFamilyAttr> families;
  };
  Stored Table(const std::string& path) {
    Stored stored;
    const MiniCluster::Entry entry = cluster.Stat(path);
    stored.fid = entry.fid;
    stored.attr = entry.attr;
    const minicluster::TableRecord record = cluster.Table(entry.fid);
    stored.tattr.ParseFromString(record.attr());
    for (const auto& family : record.families()) {
      ColumnFamilyAttr& attr = stored.families[family.name()];
      attr.ParseFromString(family.attr());
      attr.mutable_schfamily()->clear_name();
    }
    return stored;
  }

  // A table of the object store: mode 0644, the client's user's, with exactly the flags in
  // `expected` and one uncompressed family.
  void ExpectTable(const std::string& path, const TableAttr& expected, const std::string& family) {
    SCOPED_TRACE(path);
    const Stored stored = Table(path);
    EXPECT_EQ(stored.attr.mode() & 07777, 0644u);
    EXPECT_EQ(stored.attr.uid(), client->defaultUser().clientUid);
    EXPECT_EQ(stored.tattr.SerializeAsString(), expected.SerializeAsString());
    ASSERT_EQ(stored.families.size(), 1u);
    ASSERT_TRUE(stored.families.contains(family));
    ColumnFamilyAttr uncompressed;
    uncompressed.mutable_schfamily()->set_compression(FCT_OFF);
    EXPECT_EQ(stored.families.at(family).SerializeAsString(), uncompressed.SerializeAsString());
  }

  // Runs the records checker (records_check.py) on the cluster's store with `args`, its command
  // and what it needs; each fault that it finds fails the test.
  void CheckRecords(const std::vector<std::string>& args) {
    SCOPED_TRACE(testing::PrintToString(args));
    // The interpreter that has the distribution's store and message modules.
    std::vector<std::string> argv = {
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3",
        test::SourceDir() + "/tests/objectstore/admin/records_check.py",
        "--modules",
        test::BuildDir() + "/python-records",
        "--store",
        cluster.StoreDirectory()};
    argv.insert(argv.end(), args.begin(), args.end());
    const test::ProgramResult result = test::RunProgram(argv);
    EXPECT_EQ(result.status, 0) << result.output;
  }
  std::string Uid() { return std::to_string(client->defaultUser().clientUid); }
  static std::string FidText(const FidMsg& fid) {
    return std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
           std::to_string(fid.uniq());
  }

  static TableAttr Flags(bool isMeta, bool isOlt) {
    TableAttr attr;
    if (isMeta) attr.set_ismeta(true);
    if (isOlt) attr.set_isolt(true);
    attr.set_enablesyncput(true);
    return attr;
  }

  ManualClock clock;  // The two seconds after each volume is made pass at once.
  MiniCluster cluster;
  VolumeHost host{cluster};
  TestClient client{cluster};
  char argBuf[5120] = {};
};

}  // namespace vekt::fs
