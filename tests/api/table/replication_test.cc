// Replication descriptors through the library's exported names.
#include <gmock/gmock.h>
#include <vekt/table_replication.h>

#include <cerrno>

namespace {

// The second names reach the same descriptor, and the namespaced setter is exported too.
TEST(ReplicationNames, SecondNamesActOnTheSameDescriptor) {
  hb_repl_desc_t rp = nullptr;
  ASSERT_EQ(hb_create_repl_desc(&rp), 0);
  EXPECT_EQ(hb_repl_desc_add_column(rp, "cf:a", 4), 0);
  EXPECT_EQ(vdb_repl_remove_col(rp, "cf:b", 4), VDB_REPL_NO_COLUMN);
  EXPECT_EQ(hb_repl_desc_remove_column(rp, "cf:a", 4), 0);
  EXPECT_EQ(vdb_repl_remove_col(rp, "cf", 2), VDB_REPL_NO_COLUMN);  // Went with its last column.
  EXPECT_EQ(hb_repl_desc_set_src(rp, nullptr), EINVAL);
  EXPECT_EQ(hb_repl_desc_set_compression(rp, zlib), 0);
  EXPECT_EQ(vekt::db::vdb_repl_set_refreshnow(rp, true), 0);
  EXPECT_EQ(hb_repl_desc_destroy(rp), 0);
  EXPECT_EQ(hb_repl_desc_destroy(nullptr), EINVAL);
}

}  // namespace
