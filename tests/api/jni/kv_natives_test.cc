// The natives of the Java key-value client, run in a real virtual machine against the mini
// cluster.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "cluster/fid.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"
#include "tests/api/jni/java_run.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (const unsigned char c : bytes) {
    snprintf(pair, sizeof(pair), "%02x", c);
    hex += pair;
  }
  return hex;
}

std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The fid in `bytes`, as the message compiler decodes it from a description of our own.
std::string DecodedFid(const std::string& bytes) {
  const std::string dir = test::MakeTempDir();
  test::PutFile(dir + "/fid.proto",
                "syntax = \"proto2\"; message Fid { optional uint32 cid = 1; "
                "optional uint32 cinum = 2; optional uint32 uniq = 3; }");
  test::PutFile(dir + "/fid.bin", bytes);
  FILE* pipe =
      popen(("protoc --decode=Fid -I" + dir + " " + dir + "/fid.proto < " + dir + "/fid.bin 2>&1")
                .c_str(),
            "r");
  std::string text;
  char chunk[256];
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) text.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << text;
  return text;
}

template <typename Request>
int CountWhere(MiniCluster& cluster, MiniCluster::Proc proc,
               const std::function<bool(const Request&)>& test) {
  int count = 0;
  for (const Request& r : cluster.Requests<Request>(proc)) count += test(r);
  return count;
}

// Opens shared and refused, directories and stores made, lookups and types, removals that touch
// nothing but stores and look again after a stale answer, renames that take a lost reply as done
// when the destination names the moved store, and a reopen after the last close that keeps the
// root which the first open named.
TEST(JavaNativesKv, OpenCreateLookupRemoveRename) {
  SKIP_IF_SANITIZED();
  if (system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no protoc";
  MiniCluster cluster;
  // The stores live in a volume of their own, whose root is where Java's paths start.
  const FidMsg root = cluster.CreateVolume("stores", "/kvs");
  ASSERT_NE(root.cid(), cluster.Stat("/").fid.cid());
  ASSERT_EQ(root.cinum(), 16u);
  ASSERT_EQ(root.uniq(), 2u);
  cluster.Put("/kvs/file", "f");
  cluster.Symlink("/kvs/link", "file");
  const FidMsg stale = cluster.MakeDir("/kvs/stale");
  CreateKvstoreRequest make;
  *make.mutable_parent() = stale;
  make.set_name("kv");
  make.mutable_sattr()->set_mode(0640);
  ASSERT_EQ(cluster.Execute<CreateKvstoreResponse>(CreateKvstoreProc, make).status(), 0);

  // The first look for the store's name answers as for a name that another client moved.
  cluster.On(PathWalkPlusProc)
      .If<PathWalkPlusRequest>([&](const auto& r) {
        return Fid(r.parent()) == Fid(stale) && r.pathcomponents_size() == 1 &&
               r.pathcomponents(0) == "kv";
      })
      .Once()
      .Fail(ESTALE);
  // Served, and then answered as if the source had been missing.
  cluster.On(RenameProc)
      .If<RenameRequest>([](const auto& r) { return r.srcname() == "h"; })
      .EditReply<RenameResponse>([](auto& reply) { reply.set_status(ENOENT); });
  cluster.On(RenameProc)
      .If<RenameRequest>([](const auto& r) { return r.srcname() == "j"; })
      .Fail(ENOENT);

  const MiniCluster::Node fileServer = cluster.NodeNamed(cluster.MasterOf(root.cid()));
  Server server;
  server.set_serverid(fileServer.id);
  IPAddress& address = *server.add_ips();
  address.set_host(static_cast<int32_t>(fileServer.ip));
  address.set_port(fileServer.port);
  address.set_hostname("localhost");
  const test::ProgramResult result =
      RunJava({"kv", cluster.name(), std::to_string(root.cid()), Hex(server.SerializeAsString()),
               std::to_string(cluster.NodeNamed("zivu1").port)});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << "a complaint of the JNI checks";

  const std::string store = cluster.Stat("/kvs/x/y/kv").fid.SerializeAsString();
  std::istringstream lines(Marked(result.output));
  std::string line, fidHex;
  const auto next = [&] { return std::getline(lines, line) ? line : std::string("(none)"); };
  EXPECT_EQ(next(), "open true true 0 0");
  EXPECT_EQ(next(), "createdirs 0 0 22");
  EXPECT_EQ(next(), "create 0 17 0 22 22 22 22");
  ASSERT_EQ(next().substr(0, 7), "lookup ");
  std::istringstream(line.substr(7)) >> fidHex;
  EXPECT_EQ(line, "lookup " + Hex(store) + " null");
  EXPECT_EQ(DecodedFid(Unhex(fidHex)),
            "cid: " + std::to_string(root.cid()) +
                "\ncinum: " + std::to_string(cluster.Stat("/kvs/x/y/kv").fid.cinum()) +
                "\nuniq: " + std::to_string(cluster.Stat("/kvs/x/y/kv").fid.uniq()) + "\n");
  EXPECT_EQ(next(), "types 1 5 2 0 0");
  EXPECT_EQ(next(), "remove 22 22 22 22 0 2 0");
  EXPECT_EQ(next(), "rename 0 0 0 2 22 22 22 22 2");
  EXPECT_EQ(next(), "nohandle 22 22 null 0 0 22 22");
  EXPECT_EQ(next(), "reopen true true");
  EXPECT_EQ(next(), "refused 0 0 0");

  // Parents are made with the mode given and the owner's write and search added.
  EXPECT_EQ(cluster.Stat("/kvs/a/b/c").attr.mode() & 0777, 0750u);
  EXPECT_EQ(cluster.Stat("/kvs/x/y").attr.mode() & 0777, 0740u);
  EXPECT_EQ(cluster.Stat("/kvs/x/y/kv").attr.mode() & 0777, 0640u);
  EXPECT_EQ(cluster.Stat("/kvs/x/y/kv").attr.keytype(), UintKey);
  EXPECT_EQ(CountWhere<CreateKvstoreRequest>(
                cluster, CreateKvstoreProc,
                [](const auto& r) { return r.name() == "k0" && !r.sattr().has_keytype(); }),
            1);
  // A refused key type makes no parent, and nothing went below the cluster's own root.
  EXPECT_FALSE(cluster.Exists("/kvs/z"));
  EXPECT_FALSE(cluster.Exists("/a"));
  EXPECT_FALSE(cluster.Exists("/d"));
  EXPECT_FALSE(cluster.Exists("/kvs/n"));
  // Only stores are removed.
  EXPECT_TRUE(cluster.Exists("/kvs/x/y"));
  EXPECT_TRUE(cluster.Exists("/kvs/file"));
  EXPECT_TRUE(cluster.Exists("/kvs/link"));
  EXPECT_FALSE(cluster.Exists("/kvs/x/y/gone"));
  EXPECT_FALSE(cluster.Exists("/kvs/stale/kv"));
  // Renames: into a directory, onto a name, and one whose lost reply the destination confirms.
  EXPECT_TRUE(cluster.Exists("/kvs/d/b"));
  EXPECT_FALSE(cluster.Exists("/kvs/d/a"));
  EXPECT_TRUE(cluster.Exists("/kvs/r/i"));
  EXPECT_TRUE(cluster.Exists("/kvs/r/j"));
  EXPECT_TRUE(cluster.Exists("/kvs/r/other"));
  const auto named = [](const char* name) {
    return [name](const RenameRequest& r) { return r.srcname() == name; };
  };
  EXPECT_EQ(CountWhere<RenameRequest>(cluster, RenameProc, named("j")), 2);
  EXPECT_EQ(CountWhere<RenameRequest>(cluster, RenameProc, named("h")), 2);
  EXPECT_EQ(CountWhere<RenameRequest>(cluster, RenameProc, named("missing")), 2);
}

// The key-value client of a cluster ends with its last close: a program that opens and closes one
// a task, with a lookup each, holds as much after 2,000 of them as after 50.
TEST(JavaNativesKv, AClientThatEachTaskOpensAndClosesGivesBackWhatItHeld) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg root = cluster.CreateVolume("stores", "/kvs");
  CreateKvstoreRequest make;
  *make.mutable_parent() = root;
  make.set_name("kv");
  make.mutable_sattr()->set_mode(0640);
  ASSERT_EQ(cluster.Execute<CreateKvstoreResponse>(CreateKvstoreProc, make).status(), 0);
  const MiniCluster::Node fileServer = cluster.NodeNamed(cluster.MasterOf(root.cid()));
  Server server;
  server.set_serverid(fileServer.id);
  IPAddress& address = *server.add_ips();
  address.set_host(static_cast<int32_t>(fileServer.ip));
  address.set_port(fileServer.port);
  address.set_hostname("localhost");

  const test::ProgramResult result = RunJava(
      {"kv-churn", cluster.name(), std::to_string(root.cid()), Hex(server.SerializeAsString()),
       std::to_string(cluster.NodeNamed("zivu1").port), "/kv", "2000"});
  ASSERT_EQ(result.status, 0) << result.output;
  std::istringstream marked(Marked(result.output));
  std::map<std::string, std::pair<long, long>> held;
  for (std::string name; marked >> name;) marked >> held[name].first >> held[name].second;
  ASSERT_EQ(held.size(), 3u) << result.output;
  EXPECT_LE(held["threads"].second, held["threads"].first + 16) << result.output;
  EXPECT_LE(held["fds"].second, held["fds"].first + 16) << result.output;
  EXPECT_LE(held["rss"].second, held["rss"].first + 256 * 1024) << result.output;
}

}  // namespace
}  // namespace vekt::fs
