// Stream access-control expressions: the merge, and the table and family rights a stream's
// permissions turn into.
#include "stream/admin/stream_aces.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "proto/security.pb.h"
#include "proto/streamdesc.pb.h"
#include "tests/support/trace_capture.h"
#include "trace/gtrace.h"

namespace vekt::fs {
namespace {

// The merge writes postfix, both operands and then the bar. An empty side adds nothing, and two
// sides equal apart from case collapse into the first one's spelling. Otherwise a lower-case "p"
// on either side absorbs the other, while "P" does not. Only whole expressions are compared, so
// "u:5" is appended again to "u:5 u:6 |" although it already occurs inside.
TEST(StreamAces, MergeGrantsWhatEitherGrants) {
  const struct {
    const char* a;
    const char* b;
    const char* merged;
  } kCases[] = {
      {"", "", ""},
      {"", "u:1", "u:1"},
      {"u:1", "", "u:1"},
      {"u:5", "U:5", "u:5"},
      {"p", "u:5", "p"},
      {"p", "", "p"},
      {"u:5", "p", "p"},
      {"P", "u:5", "P u:5 |"},
      {"P", "p", "P"},
      {"u:5", "u:6", "u:5 u:6 |"},
      {"u:5 u:6 |", "u:5", "u:5 u:6 | u:5 |"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " with " + c.b);
    EXPECT_EQ(MergeAces(c.a, c.b), c.merged);
  }
}

// Only the uid is set, as that is what an unset permission falls back to, written "u:2000".
CredentialsMsg Creator() {
  CredentialsMsg creds;
  creds.set_uid(2000);
  return creds;
}

std::vector<std::pair<int, std::string>> AceEntries(
    const google::protobuf::RepeatedPtrField<AccessControlExpression>& aces) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& ace : aces) {
    // EXPECT is needed here because ASSERT returns without a value and does not compile in a
    // function that returns one. A missing field is reported and the entry is still added.
    EXPECT_TRUE(ace.has_accesstype() && ace.has_booleanexpression());
    out.emplace_back(ace.accesstype(), ace.booleanexpression());
  }
  return out;
}

// An administrator expression that is set but empty stays empty; only an unset one gives way to
// the creator. Setting the produce permission changes nothing at table level.
TEST(StreamAces, TableRightsGoToTheAdministrators) {
  const struct {
    std::function<void(RunnelStreamDescriptor*)> set;
    const char* admin;
  } kCases[] = {
      {[](RunnelStreamDescriptor*) {}, "u:2000"},
      {[](RunnelStreamDescriptor* d) { d->set_produceperms("p"); }, "u:2000"},
      {[](RunnelStreamDescriptor* d) { d->set_adminperms("g:7"); }, "g:7"},
      {[](RunnelStreamDescriptor* d) { d->set_adminperms(""); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.admin);
    RunnelStreamDescriptor desc;
    c.set(&desc);
    TableAces aces;
    AddTableAces(&aces, desc, Creator());
    std::vector<std::pair<int, std::string>> expected;
    // The rights are taken as consecutive enum values from ForcePack to Index. The vectors are
    // compared in order, so a right added between the two, or appended in another order, shows up
    // here.
    for (int type = ForcePack; type <= Index; ++type) expected.emplace_back(type, c.admin);
    EXPECT_EQ(AceEntries(aces.aces()), expected);
    EXPECT_EQ(aces.defaultcolumnfamilyaces_size(), 0);
  }
}

// The six family rights in the order they are appended, from the four expressions.
std::vector<std::pair<int, std::string>> FamilyEntries(const std::string& read,
                                                       const std::string& write,
                                                       const std::string& traverse,
                                                       const std::string& compression) {
  // Encrypting follows the write expression, and pinning in memory follows the compression one, so
  // four expressions fill six entries. The order matters to the comparison.
  return {{FamilySetCompressions, compression},
          {FamilyPinCFInMemory, compression},
          {FamilyWriteData, write},
          {FamilyReadData, read},
          {FamilyEncryptData, write},
          {FamilyTraverseData, traverse}};
}

// Each row sets a few permissions and leaves the rest to the creator, which shows which of them
// feed a right. In "default", reading merges consume with copy, writing merges produce with copy,
// and traversing follows produce. For the other families reading merges five permissions, nested
// from the right, hence four bars at the end. With nothing set all five are equal and collapse to
// "u:2000"; a public produce turns the whole into "p".
TEST(StreamAces, FamilyRightsMergeThePermissionsOfTheirUsers) {
  const auto none = [](RunnelStreamDescriptor*) {};
  const auto producePublic = [](RunnelStreamDescriptor* d) { d->set_produceperms("p"); };
  const auto consumeAndCopy = [](RunnelStreamDescriptor* d) {
    d->set_consumeperms("u:5");
    d->set_copyperms("u:6");
  };
  // Reading puts consume first, so "U:5" and "u:5" leave "U:5". Writing has only the copy
  // expression to add, and that one keeps its own lower-case spelling.
  const auto sameButCase = [](RunnelStreamDescriptor* d) {
    d->set_consumeperms("U:5");
    d->set_copyperms("u:5");
  };
  // The empty expression reaches only the compression pair. In the merged read of topicMeta it
  // adds nothing, and the other four still collapse to the creator.
  const auto emptyAdmin = [](RunnelStreamDescriptor* d) { d->set_adminperms(""); };
  const std::string c = "u:2000";
  const struct {
    const char* what;
    std::function<void(RunnelStreamDescriptor*)> set;
    // A name that is none of the four known ones, such as "other", gets the same rights as
    // partitionAssigns.
    const char* family;
    std::string read, write, traverse, compression;
  } kCases[] = {
      {"nothing set", none, "default", c, c, c, c},
      {"nothing set", none, "topicMeta", c, c, c, c},
      {"nothing set", none, "cursors", c, c, c, c},
      {"nothing set", none, "partitionAssigns", c, c, c, c},
      {"public produce", producePublic, "default", c, "p", "p", c},
      {"public produce", producePublic, "topicMeta", "p", c, c, c},
      {"public produce", producePublic, "cursors", "p", c, c, c},
      {"public produce", producePublic, "partitionAssigns", "p", c, c, c},
      {"consume and copy", consumeAndCopy, "default", "u:5 u:6 |", "u:2000 u:6 |", c, c},
      {"consume and copy", consumeAndCopy, "topicMeta", "u:2000 u:5 u:2000 u:6 u:2000 | | | |",
       "u:2000 u:6 |", c, c},
      {"consume and copy", consumeAndCopy, "cursors", "u:2000 u:5 u:2000 u:6 u:2000 | | | |",
       "u:5 u:6 |", "u:5", c},
      {"consume and copy", consumeAndCopy, "partitionAssigns",
       "u:2000 u:5 u:2000 u:6 u:2000 | | | |", "u:5 u:6 |", "u:6", c},
      {"consume and copy", consumeAndCopy, "other", "u:2000 u:5 u:2000 u:6 u:2000 | | | |",
       "u:5 u:6 |", "u:6", c},
      {"same but case", sameButCase, "default", "U:5", "u:2000 u:5 |", c, c},
      {"empty admin", emptyAdmin, "default", c, c, c, ""},
      {"empty admin", emptyAdmin, "topicMeta", c, c, c, ""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.what) + ", " + k.family);
    RunnelStreamDescriptor desc;
    k.set(&desc);
    ColumnFamilyAttr family;
    AddCfAces(k.family, &family, desc, Creator());
    EXPECT_EQ(AceEntries(family.aces()), FamilyEntries(k.read, k.write, k.traverse, k.compression));
  }
}

TEST(StreamAces, DebugTracesNameEachExpression) {
  TraceCapture trace;
  GTrace::SetLevel(Module::StreamsClient, TraceLevel::Debug);
  RunnelStreamDescriptor desc;
  desc.set_consumeperms("u:5");
  desc.set_copyperms("u:6");
  ColumnFamilyAttr family;
  AddCfAces("default", &family, desc, Creator());
  TableAces aces;
  AddTableAces(&aces, desc, Creator());
  // The level goes back to Err before the checks, since a failed ASSERT leaves the test at once
  // and would otherwise keep debug tracing on for later tests.
  GTrace::SetLevel(Module::StreamsClient, TraceLevel::Err);
  const std::string lines = trace.Take();
  size_t at = 0;
  for (const char* line : {"AddCfAces: cfname = default, readperms = u:5 u:6 |",
                           "AddCfAces: cfname = default, writeperms = u:2000 u:6 |",
                           "AddCfAces: cfname = default, traverseperms = u:2000",
                           "AddCfAces: cfname = default, compressionperms = u:2000",
                           "AddTableAces: adminperms = u:2000"}) {
    // Each search starts where the previous line was found, so the five lines must appear in this
    // order. Other output may stand between them.
    at = lines.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in order in\n" << lines;
  }
}

}  // namespace
}  // namespace vekt::fs
