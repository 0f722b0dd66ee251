// The end of a connection sends what its client's tables buffered and waits for it, so that a
// program may exit once its connections are closed. The C file API's disconnect and the Java
// client's close both end a connection through ReleaseClient.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/client_registry.h"
#include "client/connect.h"
#include "client/vek_client.h"
#include "minicluster/fixture/mini_cluster.h"
#include "table/ops/op_table.h"
#include "table/ops/puts.h"
#include "table/request/column_family.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "table/request/put_row.h"
#include "table/result/result.h"

namespace vekt::fs {
namespace {

const uint8_t* U(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

TEST(ConnectionClose, StoresTheRowsThatPutsBuffered) {
  MiniCluster cluster;
  const FidMsg table = cluster.CreateTable("/t", {}).front().table();
  VekClient* client = connectCluster("mini");
  ASSERT_NE(client, nullptr);
  std::string trail;
  int err = 0;
  InodeRef inode = client->tableOpener().OpenTable("/t", &trail, &err);
  ASSERT_NE(inode.get(), nullptr) << err;
  OpTable op = client->OpTableOf(*inode);

  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back("row" + std::to_string(i));
  const std::string column = "c", value = "v";
  std::vector<std::unique_ptr<VektCPut>> rows;  // Outlive their flush.
  std::vector<ApiCommonPut*> puts;
  for (const std::string& key : keys) {
    auto put = std::make_unique<VektCPut>(U(key), key.size(), TYPE_PUT_ROW_BUFFERED);
    VektCRowConstraint& rc = put->getRowConstraint();
    rc.addColumn("default", 7, U(column), column.size(), true, 1, nullptr, 0);
    VektCKeyValue* cell = rc.findFamily("default", 7)->findQualifier(U(column), column.size());
    cell->setValue(U(value), value.size());
    cell->setTimeStamp(5);
    arrangeForEncoding(rc);
    puts.push_back(put.get());
    rows.push_back(std::move(put));
  }
  ASSERT_EQ(apiCommonPutOrDelete(puts, op, /*shouldFlush=*/false, /*shouldBlock=*/false,
                                 /*isRowMut=*/false),
            0);
  // Buffered, and left to the periodic flush, which is seconds away.
  EXPECT_FALSE(cluster.Row(table, keys.front()).has_value());

  ReleaseClient(client);
  for (const std::string& key : keys) EXPECT_TRUE(cluster.Row(table, key).has_value()) << key;
  // The completion made each row a result, which is the row's owner's.
  for (const auto& row : rows) {
    delete row->getResult();
    row->resetResult();
  }
}

}  // namespace
}  // namespace vekt::fs
