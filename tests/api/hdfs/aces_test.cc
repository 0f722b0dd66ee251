/*
 * Checks that access expressions can be set, merged, read back and deleted by path, through
 * symbolic links and down a tree. Set and Get carry nearly all the traffic: a null pointer stands
 * for an expression not given, and Get turns the answer into a map that leaves such members out.
 * Each test has its own mini cluster and connection, so no expression outlives its test.
 */
#include <gmock/gmock.h>
#include <vekt/hdfs.h>

#include <map>
#include <string>

#include "minicluster/fixture/mini_cluster.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

using testing::ContainsRegex;
using testing::IsEmpty;

using Aces = std::map<std::string, std::string>;

class AcesTest : public testing::Test {
 protected:
  ~AcesTest() override { EXPECT_EQ(hdfsDisconnect(fs), 0); }

  // By the member's name; absent where nothing is said.
  Aces Get(const char* path) {
    hdfsFileAces faces = {};
    char buffer[512];
    // Cleared first, so that the errno in an error entry was set by this call.
    errno = 0;
    const int err = hdfsGetAces(fs, path, buffer, sizeof buffer, &faces);
    // A failure becomes an entry of the same map, so one comparison covers both outcomes: a
    // missing path gives "2 errno 2".
    if (err != 0) return {{"error", std::to_string(err) + " errno " + std::to_string(errno)}};
    Aces aces;
    const std::pair<const char*, char*> kMembers[] = {
        {"read", faces.readAce}, {"write", faces.writeAce}, {"execute", faces.executeAce}};
    for (const auto& [name, text] : kMembers) {
      // Assigning copies the text, so the result does not depend on `buffer`, which ends with this
      // call.
      if (text != nullptr) aces[name] = text;
    }
    return aces;
  }

  // With isSet the three arguments replace all that was stored, and a null one removes its
  // expression; without it a null one leaves the stored expression as it was.
  int Set(const char* path, const char* read, const char* write, const char* execute, bool isSet,
          bool recursive = false) {
    hdfsFileAces faces = {.readAce = const_cast<char*>(read),
                          .writeAce = const_cast<char*>(write),
                          .executeAce = const_cast<char*>(execute)};
    return hdfsSetAces(fs, path, &faces, isSet, recursive);
  }

  // The stored value, as the superuser reads it.
  std::string Stored(const char* path) {
    GetXAttrRequest request;
    *request.mutable_node() = cluster.Stat(path).fid;
    request.set_name("ace");
    return cluster.Execute<GetXAttrResponse>(GetXAttrProc, request).value();
  }

  MiniCluster cluster;
  // Declared after the cluster, because members are built in this order and the connection needs a
  // running cluster.
  hdfsFS fs = hdfsConnect("default", 0);
};

TEST_F(AcesTest, RoundTripThroughSetMergeGetAndDelete) {
  cluster.Put("/f", "data");
  EXPECT_THAT(Get("/f"), IsEmpty());
  ASSERT_EQ(Set("/f", "u:root | g:daemon", "u:nobody", nullptr, /*isSet=*/true), 0);
  // Read back in the stored form.
  EXPECT_EQ(Get("/f"), (Aces{{"read", "(u:root | g:daemon)"}, {"write", "u:nobody"}}));

  // A merge: write changes from u:nobody to u:root, execute is added, and read stays because null
  // was passed.
  ASSERT_EQ(Set("/f", nullptr, "u:root", "g:daemon", /*isSet=*/false), 0);
  EXPECT_EQ(Get("/f"),
            (Aces{{"read", "(u:root | g:daemon)"}, {"write", "u:root"}, {"execute", "g:daemon"}}));
  // decode_raw parses the bytes without a schema and fails when they are not in protobuf wire
  // format. The pattern then asks for at least one nested message.
  const test::ProgramResult decoded =
      test::RunProgram({"sh", "-c", "protoc --decode_raw 2>&1"}, Stored("/f"));
  EXPECT_EQ(decoded.status, 0) << decoded.output;
  EXPECT_THAT(decoded.output, ContainsRegex("[0-9]+ \\{"));

  // A set, not a merge, so the write and execute expressions of the last step are gone.
  ASSERT_EQ(Set("/f", "u:root", nullptr, nullptr, /*isSet=*/true), 0);
  EXPECT_EQ(Get("/f"), (Aces{{"read", "u:root"}}));
  EXPECT_EQ(hdfsDeleteAces(fs, "/f"), 0);
  EXPECT_THAT(Get("/f"), IsEmpty());
  EXPECT_EQ(Set("/f", "u:", nullptr, nullptr, true), EINVAL);
  // The refused expression, a user prefix with no name, has stored nothing.
  EXPECT_EQ(Get("/f"), Aces{});
  EXPECT_EQ(Get("/missing"), (Aces{{"error", "2 errno 2"}}));
}

// A relative target is found from the link's directory, never from the root.
TEST_F(AcesTest, ARelativeLinkLeadsToItsOwnNeighbour) {
  cluster.Put("/dir/target", "meant");
  cluster.Put("/target", "decoy");
  cluster.Symlink("/dir/link", "target");
  ASSERT_EQ(Set("/dir/target", "u:root", "u:nobody", nullptr, true), 0);

  // Set through the link but merged with what the target holds, so the target itself must have
  // been read and written.
  ASSERT_EQ(Set("/dir/link", nullptr, nullptr, "g:daemon", /*isSet=*/false), 0);
  const Aces merged = {{"read", "u:root"}, {"write", "u:nobody"}, {"execute", "g:daemon"}};
  EXPECT_EQ(Get("/dir/target"), merged);
  EXPECT_EQ(Get("/dir/link"), merged);
  EXPECT_THAT(Get("/target"), IsEmpty());

  EXPECT_EQ(hdfsDeleteAces(fs, "/dir/link"), 0);
  EXPECT_THAT(Get("/dir/target"), IsEmpty());
}

// From /tree/sub, "../.." is the root, so the walk meets a link to a directory above its own
// start. A link's target gets the expression, which is why "/" and "/elsewhere" have it, but the
// walk does not go down into it: /elsewhere/g stays without one. Following the link up would come
// back to /tree without end.
TEST_F(AcesTest, ARecursiveSetStopsAtLinksThatLeadBackUp) {
  cluster.Put("/tree/sub/f", "data");
  cluster.Put("/elsewhere/g", "data");
  cluster.Symlink("/tree/sub/up", "../..");
  cluster.Symlink("/tree/out", "/elsewhere");
  ASSERT_EQ(Set("/tree", "u:root", nullptr, nullptr, true, /*recursive=*/true), 0);
  for (const char* path : {"/tree", "/tree/sub", "/tree/sub/f", "/", "/elsewhere"}) {
    EXPECT_EQ(Get(path), (Aces{{"read", "u:root"}})) << path;
  }
  EXPECT_THAT(Get("/elsewhere/g"), IsEmpty());
}

// /a leads to /b and back. Both reading and setting answer EINVAL, which is 22, and not ELOOP.
TEST_F(AcesTest, ALinkCycleIsRefused) {
  cluster.Symlink("/a", "b");
  cluster.Symlink("/b", "a");
  EXPECT_EQ(Get("/a"), (Aces{{"error", "22 errno 22"}}));
  EXPECT_EQ(Set("/a", "u:root", nullptr, nullptr, true), EINVAL);
}

}  // namespace
}  // namespace vekt::fs
