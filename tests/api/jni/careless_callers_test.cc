// The natives under a careless Java caller: a null object, or an object of another class where
// the declaration says Object, gets the native's failure for that call alone, and ends nothing.
// The ids of a class are kept for the process, so the cases whose order matters run in a virtual
// machine of their own; those on a mini cluster share one for each family of natives.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/streamdesc.pb.h"
#include "tests/api/jni/java_run.h"
#include "vekt/version.h"

namespace vekt::fs {
namespace {

std::string Scenario(std::vector<std::string> args) {
  const test::ProgramResult result = RunJava(std::move(args));
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
  return Marked(result.output);
}
std::string Scenario(const char* scenario) { return Scenario(std::vector<std::string>{scenario}); }

// The arguments of a scenario that opens a file-system client of `cluster`.
std::vector<std::string> ClientArgs(const char* scenario, MiniCluster& cluster) {
  const MiniCluster::Node zivu = cluster.NodeNamed("zivu1");
  return {scenario,
          cluster.name(),
          DottedAddress(zivu.ip),
          std::to_string(zivu.port),
          getVektBuildVersion(),
          getVektBuildVersionId()};
}

std::string CallerName() {
  const passwd* me = getpwuid(getuid());
  return me != nullptr ? me->pw_name : "";
}

TEST(JavaNativesCareless, ANullObjectIsNoObjectOnceTheIdsOfItsClassExist) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-nulls"), "user 0 | info -1 | default 0 true | result 2\n");
}

TEST(JavaNativesCareless, AnObjectOfAnotherClassFailsOnlyItsOwnCall) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-users"),
            "string -1 | user 0 uid=5040 gids= msg=0 | info 22 | string again -1 | int[] -1 | "
            "user again 0 uid=5042 gids= msg=0 | null info -1 | null user 0\n");
}

TEST(JavaNativesCareless, AResultObjectOfAnotherClassIsNotWritten) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-results"),
            "sub 2 5 | plain 13 6 7.8.9 | int[] 0000 | lookalike 0 0 null null | "
            "after 136 4 rest\n");
}

// A class with an error field alone is not taken for the result objects' class.
TEST(JavaNativesCareless, AFirstResultObjectWithAnErrorFieldAloneLeavesTheRealOnesWritten) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-first-result"), "sent 0 | after 13 3 6 7.8.9\n");
}

TEST(JavaNativesCareless, ASendsResultsOfAnotherClassGetNoUpcall) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-sends"), "22 0 | 22 0 | 22 0 | object[] 22 1 1 22 | typed 22 2 1\n");
}

// Served calls: once a request object gave the ids, objects of other classes, a look-alike among
// them, take no call and are not written; the waiting call goes to the next request object.
TEST(JavaNativesCareless, ARequestObjectOfAnotherClassTakesNoCall) {
  SKIP_IF_SANITIZED();
  EXPECT_EQ(Scenario("careless-requests"),
            "first [one] | String true | int[] true | LookalikeRequest true | Object true | "
            "untouched true | next 1 [one, two]\n");
}

// The natives of files and tables on a mini cluster. A String is the machine's first user-info
// object; a null tracker object comes once the ids of its class exist; readRPC gets error holders
// and hints of other classes. Each fails its own call, and leaves nothing behind.
TEST(JavaNativesCareless, FileAndTableNativesFailOnlyTheCarelessCall) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  const FidMsg dir = cluster.MakeDir("/cf");
  cluster.Put("/cf/data", std::string(66 * 8192 + 1000, 'd'));
  cluster.CreateTable("/cf/t", {});
  std::vector<std::string> args = ClientArgs("careless-files", cluster);
  args.insert(args.end(), {CallerName(), FidText(dir), "/cf/t"});
  EXPECT_EQ(Scenario(args),
            // The String is refused; the real objects after it act for the user.
            "users string 0 | admin true | getattr true 0 | mkdirs 0 0\n"
            // 2147483647: the read's failure. The foreign holders, after a real one, are refused
            // and not written; so are the foreign hints, and a real hint after them is written.
            "reads real 8192 true | String 2147483647 | int[] 2147483647 | Look 2147483647 | "
            "untouched 0 0 0 | real again 8192 true | hint String 2147483647 | "
            "hint int[] 2147483647 | hint Object 2147483647 | hint 8192 0 true\n"
            // A null tracker object: the check's failure, and a create that keeps no handle.
            "trackers create 0 check 0 null 22 again 0 | null create 1 | next 0 true true 0\n");
  EXPECT_TRUE(cluster.Exists("/cf/made"));
}

// The stream natives on a mini cluster: a null user-info object once a real one gave the ids; a
// send's results of other classes, a cursor and a topic list into objects of other classes, each
// before the right object, which then works.
TEST(JavaNativesCareless, StreamNativesRefuseResultsOfAnotherClassAndServeTheRightOnes) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  RunnelStreamDescriptor desc;
  desc.mutable_runnelattr()->set_defaultnumfeedspertopic(1);
  desc.mutable_runnelattr()->set_autocreatetopics(false);
  std::vector<std::string> args = ClientArgs("careless-streams", cluster);
  args.insert(args.end(), {HexOf(desc.SerializeAsString()), CallerName()});
  EXPECT_EQ(Scenario(args),
            // After a real user-info object, a null one: the user-info native's failure; an
            // admin for the process's own user.
            "users info 0 true | null info -1 | admin null true\n"
            // Code, flush and upcalls: refused before a record is made, or sent and completed.
            "sends String 22 0 0 | int[] 22 0 0 | mixed 22 0 0 | Object[] 0 0 1 | "
            "completed 0 1 0 1 1 0\n"
            "lists commit 0 | cursor String 22 | cursor int[] 22 | cursor Topics 22 | "
            "cursor 0 2 m | topics String 22 | topics int[] 22 | topics Cursor 22 | "
            "topics 0 [/cs:t=1]\n");
}

// The Names section of docs/java.md: what a Java name with NUL, a character past U+FFFF or a
// lone surrogate is stored as, and what the Java listing gives for a name of the bytes that a C
// client sends.
TEST(JavaNativesCareless, JavaNamesAreStoredInModifiedUtf8) {
  SKIP_IF_SANITIZED();
  MiniCluster cluster;
  // U+1F600 in standard UTF-8, as the C face and the mount send it.
  cluster.Put("/cn/\xf0\x9f\x98\x80", "c");
  cluster.Put("/cn/plain", "c");
  EXPECT_EQ(Scenario(ClientArgs("careless-names", cluster)),
            "made 0 0 | 0 0 | 0 0\n"
            // Java's own names come back as they were made, and find their entries.
            "listed /jn 0 [006100000062 true 0, d800 true 0, d83dde00 true 0]\n"
            // The C client's four bytes of U+1F600 come to Java as U+00F0 alone, a name that
            // finds nothing.
            "listed /cn 0 [0070006c00610069006e true 0, 00f0 false 2]\n");
  std::vector<std::string> hex;
  for (const std::string& name : cluster.List("/jn")) hex.push_back(HexOf(name));
  EXPECT_EQ(hex, (std::vector<std::string>{"61c08062", "eda080", "eda0bdedb880"}));
}

}  // namespace
}  // namespace vekt::fs
