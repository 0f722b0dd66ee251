/*
 * Checks the text made for a failed table operation, against a table opened on the mini cluster.
 * The fixture creates and opens the table, then hands its state to each test, which passes it on
 * with a user, an error number and perhaps a refusal. Without a refusal the number decides the
 * text; with one, the refusal does, and family ids are turned into names from the table state.
 */
#include "table/putbuf/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "proto/dbserver.pb.h"
#include "table/admin/table_open.h"
#include "table/tablet/table_state.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// The fixture shares its name with the function under test and hides it inside the tests, so calls
// there must be written vekt::fs::ErrorString.
class ErrorString : public testing::Test {
 protected:
  void SetUp() override {
    int err = -1;
    inode = opener.OpenTable("/t", nullptr, &err);
    ASSERT_EQ(err, 0);
    table = &TableState::Of(*inode, *client.get(), *client.get());
    // Opening the table makes calls of its own; they are cleared so that a test can prove that
    // building the text makes none.
    cluster.ClearCalls();
  }

  MiniCluster cluster;
  TestClient client{cluster};
  TableOpener opener{*client.get(), *client.get(), *client.get(), *client.get(), *client.get()};
  std::vector<minicluster::TabletRecord> tablets =
      cluster.CreateTable("/t", {.families = {{3, "cf1"}, {4, "cf2"}}});
  InodeRef inode;
  const TableState* table = nullptr;
};

TEST_F(ErrorString, DescribesTheErrorWithItsNumber) {
  // The number is printed as given, sign included, but its text is found without the sign: -EIO
  // gives the text of EIO followed by -5.
  const struct {
    int err;
    std::string text;
  } kCases[] = {
      {0, "Success 0"},
      {-116, "Stale File handle -116"},
      {20023, "Tiered file 20023"},
      {33001, "ZSIErrStart 33001"},
      {33005, "ZSIErrAccessDenied 33005"},
      {33009, "ZSIErrMissingInput 33009"},
      // Past the index service's codes, and the platform's own: its text, whatever it is.
      {33010, std::string(strerror(33010)) + " 33010"},
      {-EIO, std::string(strerror(EIO)) + " -5"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(vekt::fs::ErrorString(*table, "alice", c.err, nullptr), c.text);
  }
}

TEST_F(ErrorString, NamesTheRefusedActionUserAndFamily) {
  const std::string longUser(300, 'u');
  const std::string longQualifier(400, 'q');
  // An unknown family, such as 9, leaves the name before the colon empty, and a missing qualifier
  // leaves nothing after it. Unprintable bytes become \x and two hex digits, a zero byte among
  // them, hence the explicit length of 4. The 300-byte user and 400-byte qualifier must come out
  // uncut.
  const struct {
    AccessResponse::Action action;
    int32_t family;
    std::optional<std::string> qualifier;
    std::string user;
    std::string text;
  } kCases[] = {
      {AccessResponse::WRITE, 3, "q", "alice",
       "Permission denied(13), action=WRITE, user=alice, family=cf1:q"},
      {AccessResponse::READ, 4, std::nullopt, "bob",
       "Permission denied(13), action=READ, user=bob, family=cf2:"},
      {AccessResponse::APPEND, 9, "q", "alice",
       "Permission denied(13), action=APPEND, user=alice, family=:q"},
      {AccessResponse::WRITE, 3, std::string("a\nb\0", 4), "alice",
       "Permission denied(13), action=WRITE, user=alice, family=cf1:a\\x0ab\\x00"},
      {AccessResponse::WRITE, 3, longQualifier, longUser,
       "Permission denied(13), action=WRITE, user=" + longUser + ", family=cf1:" + longQualifier},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    AccessResponse refusal;
    refusal.set_action(c.action);
    refusal.set_family(c.family);
    if (c.qualifier) refusal.set_qualifier(*c.qualifier);
    // The refusal is told whatever the error.
    EXPECT_EQ(vekt::fs::ErrorString(*table, c.user, EIO, &refusal), c.text);
  }
  // From the cache alone, also for a family it does not know.
  EXPECT_TRUE(cluster.Calls().empty());
}

}  // namespace
}  // namespace vekt::fs
