/*
 * Checks how a TableState ages its cached schema and what it keeps from each set of table
 * attributes. The state sits on an inode from a local InodeTab and gets null for its other two
 * arguments, so the schema comes from a counting lambda rather than a server. Time moves only
 * through a ManualClock, which lets the tests stand exactly on the edge of the lifetime.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"
#include "cluster/settings/settings.h"
#include "file/inode/inode_tab.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "table/tablet/table_state.h"
#include "tests/support/manual_clock.h"
#include "tests/table/table_rig.h"

namespace vekt::fs {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Member order matters: `state` is built from `*held`, which comes from `itab`, and destruction
// runs the other way round.
struct Table {
  Table() : held(itab.CreateOrUpdate({3001, 16, 1}, TableRig::TableAttrs(), {.isTable = true})) {}
  InodeTab itab;
  InodeRef held;
  TableState state{*held, nullptr, nullptr};
};

TEST(TableSchema, StaysValidForItsLifetimeAndNoLonger) {
  ManualClock clock;
  Table t;
  int fetches = 0;
  const auto fetch = [&] {
    ++fetches;
    t.state.NoteSchemaLoaded(3, 4);
    return 0;
  };
  EXPECT_TRUE(t.state.needsSchemaRefresh());  // Never fetched.
  ASSERT_EQ(t.state.UseCachedOrGetSchema(false, fetch), 0);
  EXPECT_EQ(t.state.schemaVersion(), 3u);
  // The limit is inclusive: at exactly the TTL the schema is still valid, and one millisecond more
  // expires it.
  clock.Advance(milliseconds(g_settings.tableSchemaTtlMillis.get()));
  EXPECT_FALSE(t.state.needsSchemaRefresh());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(t.state.needsSchemaRefresh());
  // This call fetches because the schema has expired, the next one uses the cache, and the one
  // passing true fetches regardless. With the first fetch above, that makes 3.
  ASSERT_EQ(t.state.UseCachedOrGetSchema(false, fetch), 0);
  ASSERT_EQ(t.state.UseCachedOrGetSchema(false, fetch), 0);
  ASSERT_EQ(t.state.UseCachedOrGetSchema(true, fetch), 0);
  EXPECT_EQ(fetches, 3);
  // Setting the wall clock neither ends the lifetime nor lengthens it.
  for (const auto step : {-1h, 72h}) {
    clock.SetWallTime(std::chrono::microseconds(CurrentTimeMicros()) + step);
    EXPECT_FALSE(t.state.needsSchemaRefresh());
  }
  // The lifetime counts from the forced fetch, as the clock has not been advanced since.
  clock.Advance(milliseconds(g_settings.tableSchemaTtlMillis.get() + 1));
  EXPECT_TRUE(t.state.needsSchemaRefresh());
  ASSERT_EQ(t.state.UseCachedOrGetSchema(false, fetch), 0);
  EXPECT_FALSE(t.state.needsSchemaRefresh());
  // A stream's table is fetched for every use.
  TableAttr stream;
  // The schema was fresh just above, so only this flag can make a refresh due.
  stream.set_isrunneltable(true);
  t.state.setTableAttr(stream);
  EXPECT_TRUE(t.state.needsSchemaRefresh());
  // A reset forgets it.
  t.state.setTableAttr({});
  t.state.ResetTable();
  EXPECT_TRUE(t.state.needsSchemaRefresh());
  EXPECT_EQ(t.state.schemaVersion(), 0u);
}

TEST(TableAttributes, FlagsAreReplacedAndBucketDetailsKeptUntilReplaced) {
  Table t;
  OpenBasicAttrs basic;
  EXPECT_FALSE(t.state.getTableBasicAttrs(&basic));
  TableAttr attrs;
  attrs.set_json(true);
  attrs.set_isolt(true);
  attrs.set_wiresecurityenabledfrompolicies(true);
  attrs.set_preparefordeletetimestamp(77);
  // Raw bytes in a field unknown to the client must come back unchanged below.
  attrs.mutable_s3bucketvninfo()->mutable_unknown_fields()->append("\x0a\x02v1");
  t.state.setTableAttr(attrs);
  EXPECT_TRUE(t.state.IsWireSecurityEnabled());
  ASSERT_TRUE(t.state.getTableBasicAttrs(&basic));
  EXPECT_TRUE(basic.isjson() && basic.isolt());
  // Flags never set in `attrs` are still filled in explicitly, as false.
  EXPECT_TRUE(basic.has_isrunnel() && basic.has_hassecondaryindex());
  ObjectStoreTableAttrs objectStore;
  t.state.FillObjectStoreTableAttrs(&objectStore);
  EXPECT_EQ(objectStore.preparefordeletetimestamp(), 77);
  EXPECT_EQ(objectStore.s3bucketvninfo().SerializeAsString(), "\x0a\x02v1");
  EXPECT_TRUE(objectStore.has_schemavn());

  // Absent flags read as false; absent bucket details stay as they were.
  t.state.setTableAttr(TableAttr());
  EXPECT_FALSE(t.state.IsWireSecurityEnabled());
  // `basic` still holds true from the first call, so the false flags must be written over it, not
  // just left out.
  ASSERT_TRUE(t.state.getTableBasicAttrs(&basic));
  EXPECT_FALSE(basic.isjson() || basic.isolt());
  // Cleared so that what is checked next comes from the state, not from the earlier fill.
  objectStore.Clear();
  t.state.FillObjectStoreTableAttrs(&objectStore);
  EXPECT_EQ(objectStore.preparefordeletetimestamp(), 77);
  EXPECT_TRUE(objectStore.has_s3bucketvninfo());

  TableBasicStats stats;
  t.state.getStats(&stats);
  // Zero bytes means that no field is set, since no statistics were given.
  EXPECT_EQ(stats.ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace vekt::fs
