// What each administration request puts on the wire, read back by protoc without our message
// definitions, so that a field number or a presence rule that drifts is caught.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "proto/dbserver.pb.h"
#include "proto/error.pb.h"
#include "proto/fileserver.pb.h"
#include "table/admin/replication_stats.h"
#include "table/admin/tablet_admin.h"
#include "tests/table/admin/admin_rig.h"

namespace vekt::fs {
namespace {

// The top-level fields of a raw decoding: a scalar by its text, a message as "{...}".
std::map<int, std::string> TopFields(const std::string& decoded) {
  // Expects the text form of a raw decoding, where "3: 0" gives {3, "0"} and a line such as "2 {"
  // gives {2, "{...}"}. A field that occurs more than once keeps just its last value, so the map
  // cannot show repetition.
  std::map<int, std::string> fields;
  std::istringstream lines(decoded);
  std::string line;
  while (std::getline(lines, line)) {
    // Nested fields are indented and a top-level message closes with a brace in the first column,
    // so skipping both leaves the outermost fields alone.
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
    // The first ": " ends the field number. A string value that contains ": " itself is therefore
    // kept whole.
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      fields[std::stoi(line.substr(0, colon))] = line.substr(colon + 2);
    } else if (line.ends_with(" {")) {
      // std::stoi stops at the space, so "12 {" is read as 12.
      fields[std::stoi(line)] = "{...}";
    }
  }
  return fields;
}

// Each test gets its own rig with one new table "t" and the fid of that table's first tablet, so
// the recorded calls and table versions of one test never reach another.
class Requests : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so on a machine without
    // protoc the tests count as skipped and not as failed.
    if (system("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no protoc";
    table = rig.NewTable("t");
    tablet = rig.cluster().Tablets(ToMsg(table)).front().fid();
  }
  static FidMsg ToMsg(const Fid& fid) {
    FidMsg msg;
    fid.CopyTo(&msg);
    return msg;
  }

  AdminRig rig;
  Fid table;
  Fid tablet;
};

// Both sides are whole maps, so a field that appears unasked fails a case just as a missing one
// does.
TEST_F(Requests, CarryExactlyTheFieldsThatTheirCallersAskFor) {
  TableAttr attr;
  // One field is set so that the message has content. The raw decoder prints an empty message as
  // "", which would not match "{...}".
  attr.set_autosplit(true);
  // Passed by address although it holds nothing: the first modify case shows that an empty list is
  // left out of the request just as a null one is.
  TableAces noAces;
  TableAces someAces;
  someAces.add_defaultcolumnfamilyaces()->set_booleanexpression("u:a");
  uint64_t vn = 0;
  ColumnFamilyAttr family;
  family.mutable_schfamily()->set_name("ignored");
  GetTableSchemaResponse schema;
  GetTableOpenAttrsResponse open;
  ColumnFamilyScanResponse scan;

  // A false flag is sent and not omitted, hence "0" for 3 and 4 in the first case. Asking for the
  // lc fields adds 6 and turns 5 and 7 from "1" to "0".
  const struct {
    const char* what;
    DBProg proc;
    std::function<int()> run;
    std::map<int, std::string> fields;  // Every top-level field; "{...}" for a message.
  } kCases[] = {
      {"open attributes, both false",
       GetTableOpenAttrsProc,
       [&] { return rig.admin.FetchOpenTableAttrs(table, false, false, &open); },
       {{1, "{...}"}, {2, "{...}"}, {3, "0"}, {4, "0"}}},
      {"schema without lc fields",
       GetTableSchemaProc,
       [&] { return rig.admin.GetTableAttr(table, true, false, &schema); },
       {{1, "{...}"}, {2, "{...}"}, {3, "0"}, {4, "1"}, {5, "1"}, {7, "1"}}},
      {"schema with lc fields",
       GetTableSchemaProc,
       [&] { return rig.admin.GetTableAttr(table, true, true, &schema); },
       {{1, "{...}"}, {2, "{...}"}, {3, "0"}, {4, "1"}, {5, "0"}, {6, "1"}, {7, "0"}}},
      {"modify, empty aces, no op, no uuid",
       AttrModifyProc,
       [&] {
         // Only the attributes add a field here, number 2. The empty aces, the false flag and
         // SPOP_NONE add none, so 4, 5 and 6 must be absent.
         return rig.admin.ModifyTableAttr(table, &attr, &noAces, false, SPOP_NONE, &vn, nullptr,
                                          nullptr);
       },
       {{1, "{...}"}, {2, "{...}"}, {3, "{...}"}}},
      {"modify, aces, uuid, op",
       AttrModifyProc,
       [&] {
         // The reverse of the case before: null attributes drop field 2, while the aces, the flag
         // and the op bring 4, 5 and 6.
         return rig.admin.ModifyTableAttr(table, nullptr, &someAces, true, SPOP_ADD, &vn, nullptr,
                                          nullptr);
       },
       {{1, "{...}"}, {3, "{...}"}, {4, "{...}"}, {5, "1"}, {6, "1"}}},
      {"family create",
       ColumnFamilyCreateProc,
       [&] { return rig.admin.CreateColumnFamily(table, "cf", family, nullptr); },
       {{1, "{...}"}, {2, "{...}"}, {3, "{...}"}, {5, "{...}"}}},
      {"family modify, no op",
       ColumnFamilyModifyProc,
       [&] { return rig.admin.ModifyColumnFamily(table, "cf", {}, SPOP_NONE, nullptr); },
       {{1, "{...}"}, {2, "\"cf\""}, {3, "\"\""}, {4, "{...}"}, {5, "\"\""}}},  // Empty.
      {"family list",
       ColumnFamilyScanProc,
       [&] { return rig.admin.ListColumnFamily(table, false, true, &scan); },
       {{1, "{...}"}, {2, "{...}"}, {3, "0"}, {4, "1"}}},
      {"family delete",
       ColumnFamilyDeleteProc,
       [&] { return rig.admin.DeleteColumnFamily(table, "cf"); },
       {{1, "{...}"}, {2, "\"cf\""}, {3, "{...}"}}},
      {"pack",
       TabletCompactProc,
       [&] { return rig.admin.PackTableRegion(tablet, 3); },
       {{1, "{...}"}, {2, "3"}, {3, "{...}"}}},
      {"merge of the last tablet",
       TabletMergeProc,
       [&] { return rig.admin.MergeTableRegion(tablet) == EINVAL ? 0 : -1; },
       {{1, "{...}"}, {2, "{...}"}}},
      {"split",
       TabletSplitProc,
       [&] { return rig.admin.SplitTableRegion(tablet, true); },
       {{1, "{...}"}, {2, "{...}"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A call that fails before sending would leave an earlier request to be decoded, so the result
    // is checked first. The merge has no next tablet to join and maps its expected EINVAL to 0.
    // The split passes true, which lets the refusal of a too small tablet count as success.
    ASSERT_EQ(c.run(), 0);
    EXPECT_EQ(TopFields(rig.LastRequestDecoded(c.proc)), c.fields);
  }
}

// The same comparison for calls whose procedure is given as a MiniCluster::Proc. The last two
// cases run free functions on the rig's core instead of methods of the admin object.
TEST_F(Requests, OfReplicasUpstreamsTabletsAndContainersCarryTheirFields) {
  TableReplicaDesc replica;
  replica.set_clustername("far");
  replica.set_tablepath("/r");
  TableReplAutoSetupInfo setup;
  setup.set_multimaster(true);
  TableUpstreamDesc upstream;
  upstream.set_clustername("far");
  upstream.set_tablepath("/up");
  uint64_t vn = 0;
  TableUpstreamListResponse upstreams;
  TabletStatResponse stat;
  TableActivity report;
  CredentialsMsg creds;
  // Without a field set, the credentials would be decoded as an empty string and not as "{...}".
  creds.set_uid(1);

  const struct {
    const char* what;
    MiniCluster::Proc proc;
    std::function<int()> run;
    std::map<int, std::string> fields;
  } kCases[] = {
      {"replica add with its setup",
       AdminRig::Table(TableReplicaAddProc),
       [&] {
         // The setup brings one field more than the removal below has. The four null pointers
         // after it must add nothing.
         return rig.admin.AddTableReplica(table, replica, &setup, nullptr, nullptr, nullptr,
                                          nullptr);
       },
       {{1, "{...}"}, {2, "{...}"}, {3, "{...}"}, {4, "{...}"}}},  // Never 11 or 12.
      {"replica remove",
       AdminRig::Table(TableReplicaRemoveProc),
       [&] { return rig.admin.RemoveTableReplica(table, replica); },
       {{1, "{...}"}, {2, "{...}"}, {3, "{...}"}}},
      {"upstream add",
       AdminRig::Table(TableUpstreamAddProc),
       [&] { return rig.admin.AddTableUpstream(table, upstream, &vn); },
       {{1, "{...}"}, {2, "{...}"}, {3, "{...}"}}},
      {"upstream list",
       AdminRig::Table(TableUpstreamListProc),
       [&] { return rig.admin.ListTableUpstreams(table, &upstreams); },
       {{1, "{...}"}, {2, "{...}"}}},
      {"upstream remove",
       AdminRig::Table(TableUpstreamRemoveProc),
       [&] { return rig.admin.RemoveTableUpstream(table, upstream); },
       {{1, "{...}"}, {2, "{...}"}, {3, "{...}"}}},
      {"tablet statistics",
       AdminRig::Table(TabletStatProc),
       [&] { return TabletStat(*rig.rig.core, tablet, &stat); },
       {{1, "{...}"}, {2, "{...}"}}},
      {"a container's replication report",
       AdminRig::Table(TableReplicaStatsProc),
       [&] {
         // The container is named by its bare number, so field 1 is compared with the cid as text
         // and not with "{...}".
         return GetTableReplicationStatsOnCid(*rig.rig.core, table, table.cid, creds, &report);
       },
       {{1, std::to_string(table.cid)}, {2, "{...}"}, {3, "{...}"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.run(), 0);
    const std::vector<minicluster::ObservedCall> calls = rig.cluster().Calls(c.proc);
    // Guards back() below, which is undefined on an empty vector.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(TopFields(AdminRig::RawDecode(calls.back().request)), c.fields);
  }
}

TEST_F(Requests, OfAPreSplitCreationChainTheTabletsAndLinkLast) {
  // Two keys make three tablets: up to "g", from "g" to "p", and from "p" on.
  const std::string_view keys[] = {"g", "p"};
  Fid made;
  ASSERT_EQ(rig.admin.CreatePreSplitTableRPC("split", rig.directory, nullptr, 0644, nullptr,
                                             nullptr, keys, &made, -1),
            0);
  // Made without a name and not linked, its first tablet ending at the first key.
  const std::map<int, std::string> create = TopFields(
      AdminRig::RawDecode(rig.cluster().Calls(AdminRig::Table(TableCreateProc)).back().request));
  // Field 2, which holds the name in an ordinary creation, is absent. Fields 5 and 6 are there
  // instead, the latter with the first key.
  EXPECT_EQ(create, (std::map<int, std::string>{
                        {1, "{...}"}, {3, "{...}"}, {4, "{...}"}, {5, "1"}, {6, "\"g\""}}));

  const std::vector<minicluster::ObservedCall> crafts =
      rig.cluster().Calls(AdminRig::Table(TabletCraftProc));
  // One craft for each key, since the creation itself made the first tablet. The indexing below
  // relies on this count.
  ASSERT_EQ(crafts.size(), 2u);
  const std::map<int, std::string> middle = TopFields(AdminRig::RawDecode(crafts[0].request));
  const std::map<int, std::string> last = TopFields(AdminRig::RawDecode(crafts[1].request));
  // The middle tablet starts at the key where the first one ends and ends where the last one
  // starts, so the ranges leave no gap.
  EXPECT_EQ(middle.at(2), "\"g\"");
  EXPECT_EQ(middle.at(3), "\"p\"");
  EXPECT_EQ(last.at(2), "\"p\"");
  EXPECT_FALSE(last.contains(3));  // The last tablet takes every key after its start.
  for (const auto* craft : {&middle, &last}) {
    EXPECT_TRUE(craft->contains(1) && craft->contains(5) && craft->contains(6));
    EXPECT_FALSE(craft->contains(4) || craft->contains(7));  // No server, no attributes given.
  }
  // Each tablet names the container of the one made before it.
  const auto tablets = rig.cluster().Tablets(ToMsg(made));
  // Two keys plus one. The cluster's list is read in key order here, with the tablet made by the
  // creation at index 0.
  ASSERT_EQ(tablets.size(), 3u);
  EXPECT_EQ(middle.at(5), std::to_string(tablets[0].fid().cid()));
  EXPECT_EQ(last.at(5), std::to_string(tablets[1].fid().cid()));

  const std::vector<minicluster::ObservedCall> links =
      rig.cluster().Calls({ProgramId::FileServer, DirConnectProc});
  // The name reaches the directory through this single link request, as field 3, because the
  // creation was sent without it.
  ASSERT_EQ(links.size(), 1u);
  const std::map<int, std::string> link = TopFields(AdminRig::RawDecode(links[0].request));
  EXPECT_EQ(link, (std::map<int, std::string>{
                      {1, "{...}"}, {2, "{...}"}, {3, "\"split\""}, {4, "{...}"}}));
}

TEST_F(Requests, CreationSetsTheOwnerAndTheAuditFlagAsAsked) {
  // Just 1 turns the flag on. -1 leaves it out of the attributes, while 0 and also 2 send it as
  // false.
  const struct {
    int audit;
    const char* field;  // Of the audit flag in the attributes, or null for none.
  } kCases[] = {{-1, nullptr}, {1, "1"}, {0, "0"}, {2, "0"}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.audit);
    Fid made;
    // The names run from "a0" to "a3", because a second creation under a taken name would be
    // refused with EEXIST.
    const std::string name = "a" + std::to_string(n++);
    ASSERT_EQ(rig.admin.CreateTableRPC(name.c_str(), rig.directory, nullptr, 0640, nullptr, nullptr,
                                       &made, c.audit, nullptr),
              0);
    const minicluster::ObservedCall call =
        rig.cluster().Calls(AdminRig::Table(TableCreateProc)).back();
    const std::map<int, std::string> top = TopFields(AdminRig::RawDecode(call.request));
    // Parent, name, attributes and credentials; never the fields of a pre-split creation.
    EXPECT_EQ(top.size(), 4u);
    EXPECT_EQ(top.at(2), "\"" + name + "\"");
    // The mode, owner and flag lie inside a nested message that TopFields reduces to "{...}", so
    // this part is read with the message definitions.
    const SetattrMsg sattr = call.As<TableCreateRequest>().sattr();
    EXPECT_EQ(sattr.mode(), 0640u);
    // The owner has to be the identity that the same call carried in its credentials: its uid and
    // the first of its groups.
    EXPECT_EQ(sattr.uid(), call.creds.uid());
    EXPECT_EQ(sattr.gid(), call.creds.gids(0));
    // Presence is checked apart from the value, since an absent flag also reads as false.
    EXPECT_EQ(sattr.has_audit(), c.field != nullptr);
    if (c.field) {
      EXPECT_EQ(sattr.audit(), std::string(c.field) == "1");
    }
    EXPECT_NE(made, Fid());
  }
}

// Golden bytes of the family messages, read by the independent decoder.
TEST(FamilyMessages, KeepTheirWireForms) {
  SecurityPolicyIds ids;
  ids.add_ids(3);
  ids.add_ids(7);
  // Each id has its own tag byte 08, field 1 as a varint, so the list is written unpacked.
  EXPECT_EQ(ids.SerializeAsString(), std::string("\x08\x03\x08\x07", 4));
  SecurityPolicyIds packed;
  // The packed form, tag 0a with length 2, must be accepted too, but is written back unpacked.
  ASSERT_TRUE(packed.ParseFromString(std::string("\x0a\x02\x03\x07", 4)));
  EXPECT_EQ(packed.SerializeAsString(), ids.SerializeAsString());

  SpaceUsage usage;
  usage.set_numrows(300);
  // 18 is field 3 as a varint, and ac 02 is 0x2c + 2 * 128 = 44 + 256 = 300.
  EXPECT_EQ(usage.SerializeAsString(), std::string("\x18\xac\x02", 3));
  usage.Clear();
  usage.mutable_timerange()->set_mints(1);
  // 5a is 11 * 8 + 2, that is field 11 with a length. The Clear above makes it the first byte.
  EXPECT_EQ(static_cast<uint8_t>(usage.SerializeAsString()[0]), 0x5a);

  SchemaFamily family;
  EXPECT_EQ(family.SerializeAsString(), "");
  family.set_name("f");
  EXPECT_EQ(family.SerializeAsString(), std::string("\x12\x01\x66", 3));
  family.Clear();
  family.set_maxversions(-1);
  // A negative int32 is sign-extended to 64 bits, and 64 bits at seven per byte need ten bytes.
  EXPECT_EQ(family.SerializeAsString().size(), 11u);  // The tag and ten bytes.
  SchemaFamily back;
  ASSERT_TRUE(back.ParseFromString(family.SerializeAsString()));
  EXPECT_EQ(back.maxversions(), -1);

  // A compression number outside the enumeration survives a round trip, unread.
  ASSERT_TRUE(back.ParseFromString(std::string("\x38\x05", 2)));
  // Parsing clears the message first, so the maxversions read above is gone and only the unknown
  // number 5 of field 7 is written back.
  EXPECT_FALSE(back.has_compression());
  EXPECT_EQ(back.SerializeAsString(), std::string("\x38\x05", 2));

  AccessControlExpression start, pack;
  start.set_accesstype(TableSchemaAccessTypeStart);
  pack.set_accesstype(ForcePack);
  // Two enumerators share one number, so a reader cannot tell from the bytes which of them was
  // set.
  EXPECT_EQ(start.SerializeAsString(), pack.SerializeAsString());

  // An extended error's code outside the enumeration is kept as it came.
  ExtendedError error;
  ASSERT_TRUE(error.ParseFromString(std::string("\x08\xe7\x07", 3)));  // 999
  // has_ecode() is false although the bytes are kept, so code that tests for a detail sees none.
  // The value is 0x67 + 7 * 128 = 103 + 896.
  EXPECT_FALSE(error.has_ecode());
  EXPECT_EQ(error.SerializeAsString(), std::string("\x08\xe7\x07", 3));
}

}  // namespace
}  // namespace vekt::fs
