/*
 * Checks how the client stores extended attributes and security policies, how its policy caches
 * behave, and last the data mask catalogue. The fixture gives each policy test one empty file and
 * the policies `hr` and `pci`; a test then compares the client's results with what the cluster
 * stores and which requests it received. A list of policies is kept on a file as one composite id,
 * so several tests count policy calls to tell a cached answer from a fetched one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "file/policy/policy_queries.h"
#include "format/mask/data_mask.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using Ids = std::vector<uint32_t>;

constexpr char kPolicyAttr[] = "security.vekt.policy";
const MiniCluster::Proc kAnyPolicyProc(ProgramId::PolicyServer, MiniCluster::Proc::kAny);
const MiniCluster::Proc kLookup(ProgramId::PolicyServer, LookupSecurityPolicyProc);
const MiniCluster::Proc kCreate(ProgramId::PolicyServer, GetCompositePolicyIdProc);
const MiniCluster::Proc kMembers(ProgramId::PolicyServer, GetCompositePolicyIdListProc);

class PolicyTest : public testing::Test {
 protected:
  // Runs after the member initialisers below, so their calls are cleared and each test counts from
  // zero.
  PolicyTest() {
    clock.SkipSleeps();
    cluster.ClearCalls();
  }

  uint32_t StoredComposite() { return cluster.Stat("/file").attr.compositepolicyid(); }

  std::string Value(VekClient& reader, std::string_view name) {
    GetXAttrResponse reply;
    const int err = reader.GetXAttr(file, name, &reply);
    return err == 0 ? reply.value() : "error " + std::to_string(err);
  }

  MiniCluster cluster;
  ManualClock clock;
  TestClient client{cluster};
  // Members are built in declaration order: this one and the two policies call `cluster`, which
  // must stay above them.
  const Fid file = cluster.Put("/file", "");
  const uint32_t hr = cluster.CreatePolicy("hr");
  const uint32_t pci = cluster.CreatePolicy("pci");
  const std::string kNoData = "error " + std::to_string(ENODATA);
};

TEST_F(PolicyTest, AttributesKeepBinaryValues) {
  const std::string binary = "\0\xff\x80 two\0"s;
  ASSERT_EQ(client->SetXAttr(file, "user.binary", binary), 0);
  // One letter short of the policy attribute, this name is an ordinary one and may hold an empty
  // value.
  ASSERT_EQ(client->SetXAttr(file, "security.vekt.polic", "", file), 0);
  EXPECT_EQ(Value(*client, "user.binary"), binary);
  EXPECT_EQ(Value(*client, "security.vekt.polic"), "");
  const auto sent = cluster.Requests<SetXAttrRequest>(SetXAttrProc);
  EXPECT_FALSE(sent[0].has_hintace());
  EXPECT_EQ(Fid(sent[1].hintace()), file);

  ASSERT_EQ(client->RemoveXAttr(file, "security.vekt.polic"), 0);
  EXPECT_EQ(client->GetXAttr(file, "security.vekt.polic", nullptr), ENOENT);
  ListXAttrResponse list;
  ASSERT_EQ(client->ListXAttr(file, &list), 0);
  ASSERT_EQ(list.names_size(), 1);
  EXPECT_EQ(list.names(0), "user.binary");
  EXPECT_EQ(client->GetXAttr(file, "user.binary", nullptr), 0);
}

TEST_F(PolicyTest, BadNamesAndValuesSendNothing) {
  // The `sv` suffix carries the length, so "user.n\0tail" arrives with all eleven characters; cut
  // at the NUL it would be the well-formed "user.n".
  for (const std::string_view name : {""sv, "user"sv, "user."sv, ".x"sv, "useR.x"sv, "users.x"sv,
                                      "acl.x"sv, "ace."sv, "aces"sv, "user.n\0tail"sv, "ace\0"sv}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client->SetXAttr(file, name, "v"), EINVAL);
    EXPECT_EQ(client->GetXAttr(file, name, nullptr), EINVAL);
    EXPECT_EQ(client->RemoveXAttr(file, name), EINVAL);
  }
  EXPECT_EQ(client->SetXAttr(file, kPolicyAttr, ",,"), EINVAL);
  EXPECT_EQ(client->SetXAttr(file, kPolicyAttr, "hr," + std::string(128, 'p')), EINVAL);
  Ids ids;
  EXPECT_EQ(client->FillSecurityPolicyIds(std::string(129, 'p'), &ids), EINVAL);
  // Checked here because the lookup below passes the length check and may send a call.
  EXPECT_TRUE(cluster.Calls().empty());

  // A lookup allows one character more than an assignment.
  EXPECT_EQ(client->FillSecurityPolicyIds(std::string(128, 'p'), &ids), ENOENT);
}

TEST_F(PolicyTest, ThePolicyAttributeIsOneCompositeId) {
  // Empty fields are skipped and the text ends at the NUL, so `hr` and `pci` remain.
  ASSERT_EQ(client->SetXAttr(file, kPolicyAttr, ",hr,,pci\0junk"s), 0);
  EXPECT_NE(StoredComposite(), 0u);
  TestClient other(cluster);
  EXPECT_EQ(Value(*other, kPolicyAttr), "hr,pci");

  // Both clients know the composite by now, one from setting it, the other from reading it.
  // Setting the same list again therefore takes one SetattrSU call and no policy call.
  for (VekClient* writer : {client.get(), other.get()}) {
    cluster.ClearCalls();
    ASSERT_EQ(writer->SetXAttr(file, kPolicyAttr, "hr,pci"), 0);
    ASSERT_EQ(cluster.Calls().size(), 1u);
    EXPECT_TRUE(cluster.Calls()[0].Is(SetattrSUProc));
    EXPECT_EQ(writer->GetNumSecurityPolicies(), 2u);
  }

  ASSERT_EQ(client->RemoveXAttr(file, kPolicyAttr), 0);
  EXPECT_EQ(StoredComposite(), 0u);
  EXPECT_EQ(Value(*client, kPolicyAttr), kNoData);
  // Counts since the last clearing, inside the loop: the second writer's set, the removal and the
  // final read needed no policy call.
  EXPECT_EQ(cluster.Count(kAnyPolicyProc), 0u);
}

TEST_F(PolicyTest, ARefusalIsAuditedAndLeavesTheFileAlone) {
  ASSERT_EQ(client->SetSecurityPolicy(file, "hr"), 0);
  const uint32_t before = StoredComposite();

  EXPECT_EQ(client->SetSecurityPolicy(file, "hr,unknown"), EINVAL);
  uint32_t failed = 0;
  EXPECT_EQ(client->SetSecurityPolicy(file, Ids{pci, 999}, &failed), EINVAL);
  EXPECT_EQ(failed, 999u);
  EXPECT_EQ(StoredComposite(), before);

  const auto audits = cluster.Requests<ExternalAuditRequest>(ExternalAuditProc);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(Fid(audits[0].fid()), file);
  EXPECT_EQ(audits[0].programid(), 28);
  EXPECT_EQ(audits[0].procid(), 1);
  EXPECT_EQ(audits[0].setattraudit().policyname(), "unknown");
  EXPECT_EQ(audits[0].setattraudit().status(), EINVAL);
  EXPECT_EQ(audits[1].setattraudit().policyid(), 999);
}

TEST_F(PolicyTest, RepliesThatDoNotAnswerFailAndTeachNothing) {
  // Another client sets the policy so that the caches of `client` start empty, as the last two
  // checks require.
  TestClient other(cluster);
  ASSERT_EQ(other->SetSecurityPolicy(file, "hr"), 0);
  const uint32_t composite = StoredComposite();

  Ids ids;
  EXPECT_EQ(client->FillSecurityPolicyIds(composite - 1, &ids), EACCES);  // Lists `composite`.
  EXPECT_TRUE(ids.empty());

  cluster.On(kLookup).EditReply<LookupSecurityPolicyResponse>(
      [](auto& reply) { reply.clear_properties(); });
  EXPECT_EQ(client->FillSecurityPolicyIds("hr", &ids), EINVAL);
  std::string names;
  uint32_t count = 0;
  EXPECT_EQ(client->FillSecurityPolicyNames(Ids{hr}, &names, &count), EINVAL);

  // The first set below meets a reply without any composite, the second a reply whose composite
  // has no id. Both must fail.
  cluster.On(kCreate).Once().EditReply<GetCompositePolicyIdResponse>(
      [](auto& reply) { reply.clear_retcompositepolicyinfo(); });
  cluster.On(kCreate).EditReply<GetCompositePolicyIdResponse>(
      [](auto& reply) { reply.mutable_retcompositepolicyinfo(0)->clear_compositepolicyid(); });
  EXPECT_EQ(client->SetSecurityPolicy(file, "pci"), EACCES);
  EXPECT_EQ(client->SetSecurityPolicy(file, "pci"), EACCES);

  EXPECT_EQ(StoredComposite(), composite);
  EXPECT_EQ(client->GetNumSecurityPolicies(), 0u);
  EXPECT_EQ(client->GetCompositeToPolicyIdCache()->size(), 0u);
}

TEST_F(PolicyTest, ALookupStopsAtTheFirstUnknownNameAndFillsBothCaches) {
  Ids ids;
  // Blanks are not trimmed, so the second name is " pci" and unknown. The id found before it is
  // kept and the third name is never asked for: two lookups.
  EXPECT_EQ(client->FillSecurityPolicyIds("hr, pci,pci", &ids), ENOENT);
  EXPECT_EQ(ids, Ids{hr});
  EXPECT_EQ(cluster.Count(kLookup), 2u);

  std::string names;
  uint32_t count = 0;
  // `hr` is cached from the lookup by name, so only `pci` and 999 are asked for, four lookups in
  // all. The list after that comes from the caches and replaces the old `ids`.
  EXPECT_EQ(client->FillSecurityPolicyNames(Ids{pci, hr, 999}, &names, &count), ENOENT);
  EXPECT_EQ(names, "pci,hr");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(client->FillSecurityPolicyIds("pci,hr,", &ids), 0);
  EXPECT_EQ(ids, (Ids{pci, hr}));
  EXPECT_EQ(cluster.Count(kLookup), 4u);
}

TEST_F(PolicyTest, ASetOfMoreThanSixteenIsAskedForEveryTime) {
  Ids many;
  for (int i = 0; i < 17; ++i) many.push_back(cluster.CreatePolicy("p" + std::to_string(i)));
  // A set of sixteen is cached: setting it again reuses the composite, and its members come from
  // memory. With seventeen, each of the two sets asks for the composite and the listing asks for
  // the members.
  for (const size_t size : {16, 17}) {
    cluster.ClearCalls();
    const Ids set(many.begin(), many.begin() + size);
    Ids members;
    ASSERT_EQ(client->SetSecurityPolicy(file, set, nullptr), 0);
    ASSERT_EQ(client->SetSecurityPolicy(file, set, nullptr), 0);
    ASSERT_EQ(client->FillSecurityPolicyIds(StoredComposite(), &members), 0);
    EXPECT_EQ(members, set);
    EXPECT_EQ(cluster.Count(kCreate), size == 16 ? 1u : 2u);
    EXPECT_EQ(cluster.Count(kMembers), size == 16 ? 0u : 1u);
  }
}

TEST(PolicyCaches, ListsAreOrderedKeysAndAreNeverSeenHalfWritten) {
  PolicyCaches caches;
  const Ids shorter = {3, 5};
  const Ids longer(16, 9);
  caches.LearnComposite(12, shorter);
  EXPECT_EQ(caches.idsToComposite.Lookup(shorter), 12u);
  EXPECT_EQ(caches.idsToComposite.Lookup(Ids{5, 3}), 0u);

  // Swaps a list of two ids with one of sixteen under one key, so a half-written entry would match
  // neither. Declared after the data it uses, the thread joins before that data goes, even if an
  // assertion returns early.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) caches.LearnComposite(12, i % 2 ? shorter : longer);
  });
  for (int i = 0; i < 2000; ++i) {
    const Ids seen = caches.compositeToIds.Lookup(12);
    ASSERT_TRUE(seen == shorter || seen == longer);
  }
}

// What a Java caller reaches through the client: the one catalogue, by position, name and id.
TEST(DataMasks, TheClientHandsOutTheOneCatalogue) {
  const datamask* all = nullptr;
  size_t count = 0;
  ASSERT_EQ(VekClient::GetAllDataMasks(&all, &count), 0);
  ASSERT_EQ(count, 7u);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(all[i].name);
    const datamask* found = nullptr;
    EXPECT_EQ(VekClient::GetDataMask(all[i].name, &found), 0);
    EXPECT_EQ(found, &all[i]);
    const std::unique_ptr<char[]> name(VekClient::GetDataMaskNameFromId(all[i].id));
    const std::unique_ptr<char[]> again(VekClient::GetDataMaskNameFromId(all[i].id));
    EXPECT_STREQ(name.get(), all[i].name);
    // Each call allocates an array that the caller must free. Both are still alive here, so equal
    // addresses could only mean a shared one.
    EXPECT_NE(name.get(), again.get());
  }

  std::string shouted = all[count - 1].name;
  for (char& c : shouted) c = static_cast<char>(toupper(c));
  const datamask* untouched = all;
  // Names match by exact case, and a miss leaves the out pointer as it was.
  EXPECT_EQ(VekClient::GetDataMask(shouted.c_str(), &untouched), -1);
  EXPECT_EQ(untouched, all);
  for (const int id : {0, 8}) EXPECT_EQ(VekClient::GetDataMaskNameFromId(id), nullptr) << id;
}

}  // namespace
}  // namespace vekt::fs
