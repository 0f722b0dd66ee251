// Tables administered through the mini cluster's table service, which refuses as a real server
// does; and refusals scripted where the detail a server gives is what is tested.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "proto/dbserver.pb.h"
#include "proto/error.pb.h"
#include "table/admin/tablet_admin.h"
#include "table/call/schema_refresh.h"
#include "tests/support/trace_capture.h"
#include "tests/table/admin/admin_rig.h"
#include "trace/error_text.h"

namespace vekt::fs {
namespace {

using minicluster::TableRecord;

// The mini cluster looks up tables by the message form of a fid, while the admin object hands out
// and takes the plain Fid.
FidMsg ToMsg(const Fid& fid) {
  FidMsg msg;
  fid.CopyTo(&msg);
  return msg;
}

// The steps build on each other: a read, a change that gives version 2, a read that shows the
// change, then a read that fails.
TEST(TableAttributes, AreReadAndChangedWithTheirVersion) {
  AdminRig rig;
  const Fid table = rig.NewTable("t");

  GetTableSchemaResponse schema;
  // The server's word for the table's fid is replaced by the one asked for.
  rig.cluster()
      .On(AdminRig::Table(GetTableSchemaProc))
      .Once()
      .EditReply<GetTableSchemaResponse>([](GetTableSchemaResponse& reply) {
        // A cinum that the table does not have, so the comparison below can succeed only if the
        // admin call overwrites the fid in the reply.
        reply.mutable_tablefid()->set_cinum(999);
        reply.set_dbstreamsv6supportenabled(true);
      });
  ASSERT_EQ(rig.admin.GetTableAttr(table, false, false, &schema), 0);
  EXPECT_EQ(Fid(schema.tablefid()), table);
  // The admin object remembers the streams flags of a schema reply. The edited reply sets one of
  // them, so the other must stay false.
  EXPECT_TRUE(rig.admin.dbStreamsV6SupportEnabled());
  EXPECT_FALSE(rig.admin.dbStreamsV6dot1SupportEnabled());
  EXPECT_FALSE(schema.attr().autosplit());
  // Copied, because the next read replaces the contents of schema.
  const std::string uuid = schema.uuid();

  TableAttr attr;
  attr.set_autosplit(true);
  attr.set_regionsizemb(4096);
  uint64_t vn = 0;
  // The true argument asks for a new uuid, which is why the uuid read afterwards has to differ
  // from the saved one.
  ASSERT_EQ(
      rig.admin.ModifyTableAttr(table, &attr, nullptr, true, SPOP_NONE, &vn, nullptr, nullptr), 0);
  EXPECT_EQ(vn, 2u);
  ASSERT_EQ(rig.admin.GetTableAttr(table, false, false, &schema), 0);
  EXPECT_TRUE(schema.attr().autosplit());
  EXPECT_EQ(schema.attr().regionsizemb(), 4096u);
  EXPECT_NE(schema.uuid(), uuid);
  // This reply was not edited, so the remembered flag follows the latest reply and does not stick
  // once it has been true.
  EXPECT_FALSE(rig.admin.dbStreamsV6SupportEnabled());

  // A failed read leaves the reply's fid as the server gave it.
  rig.cluster().On(AdminRig::Table(GetTableSchemaProc)).Once().Fail(EACCES);
  // Without the Clear, the fid from the read before could be taken for one that the failed call
  // had filled in.
  schema.Clear();
  EXPECT_EQ(rig.admin.GetTableAttr(table, false, false, &schema), EACCES);
  EXPECT_FALSE(schema.has_tablefid());

  GetTableOpenAttrsResponse open;
  ASSERT_EQ(rig.admin.FetchOpenTableAttrs(table, true, true, &open), 0);
  EXPECT_FALSE(open.basicattrs().isjson());
  EXPECT_EQ(open.basicstats().numtablets(), 1u);
}

TEST(TableAttributes, RefusalsKeepTheirMeaning) {
  AdminRig rig;
  const Fid table = rig.NewTable("t");
  // Puts policy 7 on the table's untaggable list in the server's own record, so that the refusal
  // further down comes from the service and needs no script.
  rig.cluster().EditTable(ToMsg(table),
                          [](TableRecord& record) { record.add_untaggablepolicies(7); });
  // A value that no version here reaches, so that a refused change which wrote to it would show.
  uint64_t vn = 77;

  // Only creation sets the table's type.
  TableAttr json;
  json.set_json(true);
  ExtendedError eerror;
  EXPECT_EQ(
      rig.admin.ModifyTableAttr(table, &json, nullptr, false, SPOP_NONE, &vn, nullptr, &eerror),
      EOPNOTSUPP);
  EXPECT_EQ(vn, 77u);

  // A policy that may not be tagged: the code with its detail, or the status without a place for
  // the detail.
  TableAttr tagged;
  // The same request is sent twice below, with and without a place for the detail, and the result
  // changes from the extended code to EPERM.
  tagged.mutable_securitypolicyidtags()->add_ids(7);
  EXPECT_EQ(
      rig.admin.ModifyTableAttr(table, &tagged, nullptr, false, SPOP_ADD, &vn, nullptr, &eerror),
      ErrSecurityPolicyTaggingNotAllowed);
  EXPECT_EQ(eerror.esecuritypolicyid(), 7u);
  EXPECT_STREQ(ExtendedErrorText(eerror.ecode()), "Tagging not allowed for security policy");
  EXPECT_EQ(
      rig.admin.ModifyTableAttr(table, &tagged, nullptr, false, SPOP_ADD, &vn, nullptr, nullptr),
      EPERM);

  // EOPNOTSUPP stays itself even with a detail; a detail without a code is not taken over.
  const struct {
    int status;
    int code;
    int expected;
  } kCases[] = {{EOPNOTSUPP, 1054, EOPNOTSUPP}, {EACCES, 0, EACCES}, {EACCES, 1013, 1013}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    rig.cluster()
        .On(AdminRig::Table(AttrModifyProc))
        .Once()
        .Answer<AttrModifyRequest, AttrModifyResponse>(
            [&](const AttrModifyRequest&, AttrModifyResponse& reply) {
              // Both the status and the detail are set, since the test is about which of the two
              // the caller gets.
              reply.set_status(c.status);
              reply.mutable_eerror()->set_ecode(static_cast<ErrorCode>(c.code));
            });
    ExtendedError given;
    EXPECT_EQ(
        rig.admin.ModifyTableAttr(table, nullptr, nullptr, false, SPOP_NONE, &vn, nullptr, &given),
        c.expected);
    // In this table only an extended code exceeds 1000, so the caller's message must be filled
    // just in the third row. The 1054 that lost to its status is not handed over either.
    EXPECT_EQ(given.has_ecode(), c.expected > 1000);
  }
  // Two arguments that are refused with EINVAL: an op of 4, and a null pointer for the version.
  EXPECT_EQ(rig.admin.ModifyTableAttr(table, nullptr, nullptr, false, 4, &vn, nullptr, nullptr),
            EINVAL);
  EXPECT_EQ(rig.admin.ModifyTableAttr(table, nullptr, nullptr, false, SPOP_NONE, nullptr, nullptr,
                                      nullptr),
            EINVAL);
}

// A reply that refuses with the server's detail, however the request's messages are called.
template <typename Request, typename Reply>
std::function<void(MiniCluster&)> RefusedWithDetail(DBProg proc) {
  // The procedure is captured by value because the returned function runs after this one has
  // ended. Each run of it scripts one reply, so it must be called again before every request that
  // is to be refused.
  return [proc](MiniCluster& cluster) {
    cluster.On(AdminRig::Table(proc))
        .Once()
        .Answer<Request, Reply>([](const Request&, Reply& reply) {
          reply.set_status(EACCES);
          reply.mutable_eerror()->set_ecode(static_cast<ErrorCode>(1013));
        });
  };
}

// The detail's code where the caller gave room for it, else the status; either way one ERROR line
// in the request's own module names the request and what it was about, the code's text and the
// fid that the request was sent for.
TEST(Refusals, AreTracedWithTheRequestTheCodeAndTheFid) {
  AdminRig rig;
  const Fid table = rig.NewTable("t");
  // A table creation is sent for the directory that will hold the table, so its trace line ends
  // with this fid and not with a table's.
  const Fid parent(rig.directory);
  const ColumnFamilyAttr family;
  uint64_t vn = 0;
  Fid made;
  const struct {
    // The spaces on both sides make the search match the module as a whole word in the line.
    const char* module;
    const char* failed;  // Up to the comma.
    Fid fid;
    std::function<void(MiniCluster&)> refuse;
    std::function<int(ExtendedError*)> run;
  } kCases[] = {
      {" DB ", "ColumnFamilyCreate failed for column family cf", table,
       RefusedWithDetail<ColumnFamilyCreateRequest, ColumnFamilyCreateResponse>(
           ColumnFamilyCreateProc),
       [&](ExtendedError* e) { return rig.admin.CreateColumnFamily(table, "cf", family, e); }},
      {" Client ", "ColumnFamilyModify failed for column family cf", table,
       RefusedWithDetail<ColumnFamilyModifyRequest, ColumnFamilyModifyResponse>(
           ColumnFamilyModifyProc),
       [&](ExtendedError* e) {
         return rig.admin.ModifyColumnFamily(table, "cf", family, SPOP_NONE, e);
       }},
      {" Client ", "CreateTable failed for table u", parent,
       RefusedWithDetail<TableCreateRequest, TableCreateResponse>(TableCreateProc),
       [&](ExtendedError* e) {
         return rig.admin.CreateTableRPC("u", parent, nullptr, 0644, nullptr, nullptr, &made, -1,
                                         e);
       }},
      {" Client ", "ModifyTableAttr failed", table,
       RefusedWithDetail<AttrModifyRequest, AttrModifyResponse>(AttrModifyProc),
       [&](ExtendedError* e) {
         return rig.admin.ModifyTableAttr(table, nullptr, nullptr, false, SPOP_NONE, &vn, nullptr,
                                          e);
       }},
  };
  // Begins after the table is made, so that the setup's own lines are not captured.
  TraceCapture trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.failed);
    // The line break at the end pins the fid as the last thing on its line. Otherwise a longer
    // number could match as well.
    const std::string forFid = StringPrintf(" for fid %u.%u.%u\n", VEKT_FID(c.fid));
    // For the last case the texts begin "ModifyTableAttr failed, extended error" and
    // "ModifyTableAttr failed, error". The first ends its code with (1013), the second with (13),
    // the number of EACCES.
    const struct {
      bool room;
      int result;
      std::string text;
    } kWays[] = {
        {true, 1013,
         std::string(c.failed) + ", extended error " + ExtendedErrorText(1013) + " (1013)" +
             forFid},
        {false, EACCES, std::string(c.failed) + ", error " + STRERROR(EACCES) + "(13)" + forFid},
    };
    for (const auto& way : kWays) {
      SCOPED_TRACE(way.room);
      c.refuse(rig.cluster());
      // A new message for each way, so that a code from the way before cannot pass for one from
      // this call.
      ExtendedError eerror;
      EXPECT_EQ(c.run(way.room ? &eerror : nullptr), way.result);
      // Without room the message is not passed at all, so it has to stay empty.
      EXPECT_EQ(eerror.has_ecode(), way.room);
      const std::string lines = trace.Take();
      const size_t at = lines.find(way.text);
      ASSERT_NE(at, std::string::npos) << lines;
      const size_t begin = lines.rfind('\n', at) + 1;  // 0 for the first line.
      // Looks only at the stretch between the start of the line and the text, so the level and
      // module must belong to this message and not to a neighbouring line.
      EXPECT_NE(lines.substr(begin, at - begin).find(std::string("ERROR") + c.module),
                std::string::npos)
          << lines;
    }
  }
}

TEST(TableCreation, GivesTheFidAndRefusesATakenName) {
  AdminRig rig;
  const Fid table = rig.NewTable("t");
  // The fid given to the caller is compared with the server's table record, and then with what the
  // path /d/t leads to.
  EXPECT_EQ(Fid(rig.cluster().Table(ToMsg(table)).fid()), table);
  EXPECT_EQ(rig.cluster().Stat("/d/t").fid.cinum(), table.cinum);

  // Not zero, so that a refused creation which cleared or changed the caller's fid would be
  // noticed.
  Fid again{1, 2, 3};
  EXPECT_EQ(rig.admin.CreateTableRPC("t", rig.directory, nullptr, 0644, nullptr, nullptr, &again,
                                     -1, nullptr),
            EEXIST);
  EXPECT_EQ(again, Fid(1, 2, 3));
  EXPECT_EQ(rig.admin.CreateTableRPC(nullptr, rig.directory, nullptr, 0644, nullptr, nullptr,
                                     &again, -1, nullptr),
            EINVAL);

  // A tag the cluster refuses at creation is handed back; a success without a child is 0.0.0.
  rig.cluster()
      .On(AdminRig::Table(TableCreateProc))
      .Once()
      .Answer<TableCreateRequest, TableCreateResponse>(
          [](const TableCreateRequest&, TableCreateResponse& reply) {
            reply.set_status(EPERM);
            reply.mutable_eerror()->set_ecode(ErrSecurityPolicyTaggingNotAllowed);
          });
  ExtendedError eerror;
  // The code arrives both as the result and in the caller's message, in place of the scripted
  // EPERM.
  EXPECT_EQ(rig.admin.CreateTableRPC("u", rig.directory, nullptr, 0644, nullptr, nullptr, &again,
                                     -1, &eerror),
            ErrSecurityPolicyTaggingNotAllowed);
  EXPECT_EQ(eerror.ecode(), ErrSecurityPolicyTaggingNotAllowed);
  rig.cluster()
      .On(AdminRig::Table(TableCreateProc))
      .Once()
      .Answer<TableCreateRequest, TableCreateResponse>(
          [](const TableCreateRequest&, TableCreateResponse& reply) { reply.set_status(0); });
  EXPECT_EQ(rig.admin.CreateTableRPC("v", rig.directory, nullptr, 0644, nullptr, nullptr, &again,
                                     -1, nullptr),
            0);
  // A refusal left 1.2.3 alone, but a success overwrites it even when the reply names no child.
  EXPECT_EQ(again, Fid());
}

TEST(ColumnFamilies, AreCreatedChangedListedAndDeleted) {
  // Counts the calls of the refresh function that the second admin object is given. Its lambda
  // returns false at the second call only, which is the one after the modify.
  int refreshed = 0;
  AdminRig rig;
  // The second refresh finds no table to hold: traced, and the change still succeeds.
  TableAdmin admin(*rig.rig.core, [&](const Fid&) { return ++refreshed != 2; });
  const Fid table = rig.NewTable("t");

  ColumnFamilyAttr family;
  family.mutable_schfamily()->set_name("whatever");
  family.mutable_schfamily()->set_maxversions(3);
  ASSERT_EQ(admin.CreateColumnFamily(table, "f", family, nullptr), 0);
  // The second creation finds "f", so the family was stored under the argument and not under the
  // "whatever" in its message. Being refused, it causes no refresh.
  EXPECT_EQ(admin.CreateColumnFamily(table, "f", family, nullptr), EEXIST);
  family.mutable_schfamily()->set_maxversions(5);
  // Capturing starts here so that the lines hold only what the modify traces.
  TraceCapture trace;
  ASSERT_EQ(admin.ModifyColumnFamily(table, "f", family, SPOP_NONE, nullptr), 0);
  const std::string lines = trace.Take();
  EXPECT_NE(lines.find("ColumnFamilyModify: Refresh schema failed for fid " +
                       StringPrintf("%u.%u.%u", VEKT_FID(table))),
            std::string::npos)
      << lines;
  EXPECT_EQ(admin.ModifyColumnFamily(table, "g", family, SPOP_NONE, nullptr), ENOENT);
  // One refresh for the creation and one for the modify. The two refused calls added none.
  EXPECT_EQ(refreshed, 2);

  ColumnFamilyScanResponse list;
  ASSERT_EQ(admin.ListColumnFamily(table, false, false, &list), 0);
  ASSERT_EQ(list.cfattrlist_size(), 1);
  EXPECT_EQ(list.cfattrlist(0).schfamily().name(), "whatever");  // Renamed by the modify.
  EXPECT_EQ(list.cfattrlist(0).schfamily().maxversions(), 5);
  // The creation and the modify each raised the version by one, from 1 to 3, and the refused calls
  // left it alone.
  EXPECT_EQ(list.version(), 3u);

  // The family has to be deleted by its new name, since the modify took the name from the message.
  ASSERT_EQ(admin.DeleteColumnFamily(table, "whatever"), 0);
  EXPECT_EQ(admin.DeleteColumnFamily(table, "whatever"), ENOENT);
  EXPECT_EQ(refreshed, 3);

  // A listing of the older form gets an attribute record per family.
  rig.cluster()
      .On(AdminRig::Table(ColumnFamilyScanProc))
      .Once()
      .EditReply<ColumnFamilyScanResponse>([](ColumnFamilyScanResponse& reply) {
        // Emptied so that the records can come only from the two names in sflist, which the admin
        // call must turn into cfattrlist entries.
        reply.clear_cfattrlist();
        reply.add_sflist()->set_name("a");
        reply.add_sflist()->set_name("b");
      });
  ASSERT_EQ(admin.ListColumnFamily(table, true, true, &list), 0);
  // The list still held one record from the earlier call, so a count of two also shows that old
  // entries do not pile up.
  ASSERT_EQ(list.cfattrlist_size(), 2);
  EXPECT_EQ(list.cfattrlist(1).schfamily().name(), "b");
  EXPECT_EQ(list.tablebasicstats().numtablets(), 1u);
}

TEST(ColumnFamilies, BeyondTheLimitACreateIsInvalidAndAModifyKeepsTheServersWord) {
  AdminRig rig;
  const Fid table = rig.NewTable("t");
  // Fills the table up to the limit with families named by their index, so that the next creation
  // is the first one too many.
  for (int i = 0; i < kMaxTableChildren; ++i) {
    ASSERT_EQ(rig.admin.CreateColumnFamily(table, std::to_string(i).c_str(), {}, nullptr), 0);
  }
  ExtendedError eerror;
  // Drops the creations above from the record, so that the count below is about the last one
  // alone.
  rig.cluster().ClearCalls();
  EXPECT_EQ(rig.admin.CreateColumnFamily(table, "one more", {}, &eerror), EINVAL);
  // The request did go out, so the limit is enforced by the server and not by a check before
  // sending, and the refusal is not retried.
  EXPECT_EQ(rig.cluster().Count(AdminRig::Table(ColumnFamilyCreateProc)), 1u);
  EXPECT_FALSE(eerror.has_ecode());

  // Scripted, because changing a family adds none and would not meet the limit by itself.
  rig.cluster().On(AdminRig::Table(ColumnFamilyModifyProc)).Once().Fail(E2BIG);
  EXPECT_EQ(rig.admin.ModifyColumnFamily(table, "0", {}, SPOP_NONE, &eerror), E2BIG);
}

TEST(Tablets, SplitPackAndMerge) {
  AdminRig rig;
  const Fid table = rig.NewTable("t");
  const FidMsg first = rig.cluster().Tablets(ToMsg(table)).front().fid();

  // An empty tablet is too small to split. A refusal let pass is traced as neither a failure
  // nor a success.
  TraceCapture trace;
  // The exit and success lines are looked for further down, so the level is raised to Debug for
  // the two splits.
  GT().SetLevel(Module::Client, TraceLevel::Debug);
  EXPECT_EQ(rig.admin.SplitTableRegion(first, false), EINVAL);
  std::string lines = trace.Take();
  EXPECT_NE(lines.find("SplitTableRegion failed with error"), std::string::npos) << lines;
  // The same refusal as before, but the true argument turns it into 0 for the caller.
  EXPECT_EQ(rig.admin.SplitTableRegion(first, true), 0);
  lines = trace.Take();
  // The level is global, so it is put back before the checks and later tests do not inherit it.
  GT().SetLevel(Module::Client, TraceLevel::Err);
  EXPECT_NE(lines.find("region is too small for region"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("SplitTableRegion failed with error"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("SplitTableRegion success"), std::string::npos) << lines;
  EXPECT_NE(lines.find("-- Exit SplitTableRegion"), std::string::npos) << lines;
  // Another refusal stays one, whatever the flag.
  rig.cluster().On(AdminRig::Table(TabletSplitProc)).Once().Fail(EINVAL);
  // The flag pardons the too small tablet and not EINVAL as such, so this scripted failure still
  // reaches the caller.
  EXPECT_EQ(rig.admin.SplitTableRegion(first, true), EINVAL);

  // Split in the cluster directly, since the admin call would be refused for an empty tablet. The
  // merge then has a next tablet to join.
  rig.cluster().Split(first, "m");
  ASSERT_EQ(rig.cluster().Tablets(ToMsg(table)).size(), 2u);
  EXPECT_EQ(rig.admin.MergeTableRegion(first), 0);
  EXPECT_EQ(rig.cluster().Tablets(ToMsg(table)).size(), 1u);

  rig.cluster().ClearCalls();
  // One below the range, the first value above it, and one far outside.
  for (const int type : {-1, 8, 100}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(rig.admin.PackTableRegion(first, type), EINVAL);
  }
  // A bad type is caught before anything is sent, and the request after it shows that a valid type
  // still goes through.
  EXPECT_EQ(rig.cluster().Count(AdminRig::Table(TabletCompactProc)), 0u);
  EXPECT_EQ(rig.admin.PackTableRegion(first, ForcedCompactionDeleteRange), 0);

  // A server without the procedure ends the call at once.
  rig.cluster().On(AdminRig::Table(TabletMergeProc)).Reject();
  rig.cluster().ClearCalls();
  EXPECT_EQ(rig.admin.MergeTableRegion(first), ENOSYS);
  // A single call on record shows that the missing procedure is not tried again.
  EXPECT_EQ(rig.cluster().Count(AdminRig::Table(TabletMergeProc)), 1u);
}

// Where no server of the container can be bound, nothing is sent, the result is the container
// cache's code negated, and the trace names the procedure and the fid.
TEST(NoServer, NothingIsSentAndTheProcedureIsTraced) {
  AdminRig rig;
  // Container 0 stands for one that no server can be found for. The rig makes no table in this
  // test, so any table request on record would come from the cases.
  const Fid nowhere(0, 1, 1);
  GetTableOpenAttrsResponse open;
  TableUpstreamDesc upstream;
  TabletStatResponse stat;
  SchemaRefreshRequest refresh;
  SchemaRefreshResponse refreshed;
  uint64_t vn = 0;
  Fid made;
  const struct {
    DBProg proc;
    std::function<int()> run;
  } kCases[] = {
      {GetTableOpenAttrsProc,
       [&] { return rig.admin.FetchOpenTableAttrs(nowhere, true, true, &open); }},
      {TabletMergeProc, [&] { return rig.admin.MergeTableRegion(nowhere); }},
      {ColumnFamilyCreateProc,
       [&] { return rig.admin.CreateColumnFamily(nowhere, "f", {}, nullptr); }},
      // Sent to the server of the parent directory's container.
      {TableCreateProc,
       [&] {
         return rig.admin.CreateTableRPC("t", nowhere, nullptr, 0644, nullptr, nullptr, &made, -1,
                                         nullptr);
       }},
      {TableUpstreamAddProc, [&] { return rig.admin.AddTableUpstream(nowhere, upstream, &vn); }},
      {TableReplicaAddProc,
       [&] {
         return rig.admin.AddTableReplica(nowhere, {}, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {TabletStatProc, [&] { return TabletStat(*rig.rig.core, nowhere, &stat); }},
      {SchemaRefreshProc,
       [&] { return SchemaRefresh(rig.rig.core->calls(), nowhere, 3, &refresh, &refreshed); }},
  };
  TraceCapture trace;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proc);
    // Negative, unlike the refusals of a server, which arrive as positive codes. A caller can tell
    // by the sign that no server was reached.
    EXPECT_EQ(c.run(), -EINVAL);
    const std::string lines = trace.Take();
    // Built for each case from its procedure number, so a call that traced another procedure or
    // fid than its own would not match.
    const std::string text =
        "Rpc failed, 35." + std::to_string(c.proc) + ", no server found for cid 0 fid 0.1.1";
    EXPECT_NE(lines.find(text), std::string::npos) << lines;
  }
  // Counts all procedures of the table service at once, after every case has run, so a request
  // sent under some other number would show too.
  EXPECT_EQ(rig.cluster().Count({ProgramId::DBServer, MiniCluster::Proc::kAny}), 0u);
}

}  // namespace
}  // namespace vekt::fs
