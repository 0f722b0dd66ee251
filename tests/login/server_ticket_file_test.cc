/*
 * Runs the lookup of the server ticket file and the loading of a ticket from it against files on
 * disk and generated tickets. The fixture writes a cluster list that names only c1 and builds
 * ticket file lines for a cluster of choice. PopulateFsrvUtilsTicket reads such a line, and the
 * presence checks then tell whether it installed a key. Those checks look at state that the cases
 * share, so the case that installs a key has to run last.
 */
#include <gmock/gmock.h>

#include <cstdlib>

#include "login/security_helper.h"
#include "security/security.h"
#include "security/ticket/ticket_file.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

TEST(ServerTicketFile, LivesInTheInstallDirectory) {
  const struct {
    const char* home;  // Null for none.
    // Counts the terminator: the nine characters of "/srv/vekt" fill a size of 10, so the file
    // name is left off and the call still returns 0.
    int size;
    const char* location;
  } kCases[] = {
      {nullptr, 256, "/opt/vekt/conf/vektserverticket"},
      {"", 256, "/conf/vektserverticket"},
      {"/srv/vekt", 10, "/srv/vekt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.location);
    // Unset and empty differ: without the variable the path starts at /opt/vekt, while an empty
    // value is taken as it is.
    c.home ? setenv("VEKT_HOME", c.home, 1) : unsetenv("VEKT_HOME");
    char location[256];
    EXPECT_EQ(SecurityHelper::GetServerTicketFileLocation(location, c.size), 0);
    EXPECT_STREQ(location, c.location);
  }
}

class UtilitiesTicket : public testing::Test {
 protected:
  // A ticket file line of `cluster`'s ZivuKey entry.
  static std::string Line(const std::string& cluster, std::vector<uint32_t> gids) {
    Key key;
    Security::GenerateRandomKey(&key);
    TicketAndKey ticket;
    EXPECT_EQ(Security::GetSecurityInstance()->GenerateTicketAndKeyUsingServerKey(
                  ZivuKey, key, {.uid = 7, .gids = std::move(gids)},
                  {.expiryTime = TicketIssuer::MAX_EXPIRY_TIME}, {}, &ticket),
              0);
    std::string line;
    EXPECT_EQ(FormatTicketFileLine(cluster, ticket, &line), 0);
    return line;
  }

  void SetUp() override {
    test::PutFile(test::HomeDir() + "/conf/vekt-clusters.conf", "c1 10.0.0.1\n");
  }

  const std::string file = test::MakeTempDir() + "/vektserverticket";
};

TEST_F(UtilitiesTicket, ComesFromTheDefaultClustersEntry) {
  EXPECT_EQ(SecurityHelper::PopulateFsrvUtilsTicket(file.c_str()), -1);  // No file yet.
  const struct {
    const char* what;
    std::string file;
    int result;
  } kCases[] = {
      {"only another cluster", Line("c2", {7}), -1},
      {"no group", Line("c1", {}), -1},
      {"the default cluster", Line("c1", {7, 8}), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const bool installed = c.result == 0;
    // Holds at the start of a round only if the refused lines before it installed nothing.
    EXPECT_EQ(SecurityHelper::CheckKeyPresence(FsrvUtilKey), ENOENT);
    test::PutFile(file, c.file);
    EXPECT_EQ(SecurityHelper::PopulateFsrvUtilsTicket(file.c_str()), c.result);
    EXPECT_EQ(SecurityHelper::CheckKeyPresence(FsrvUtilKey), installed ? 0 : ENOENT);
    EXPECT_EQ(SecurityHelper::CheckTicketPresence("c1", FsrvUtilKey) == 0, installed);
  }
  TicketAndKey ticket;
  ASSERT_EQ(Security::GetSecurityInstance()->GetTicketAndKeyForCluster(FsrvUtilKey, "c1", &ticket),
            0);
  EXPECT_EQ(ticket.usercreds().uid(), 7u);
  EXPECT_THAT(ticket.usercreds().gids(), testing::ElementsAre(7, 8));
  EXPECT_EQ(SecurityHelper::CheckKeyPresence(ServerKeyTypeMax), EINVAL);
}

}  // namespace
}  // namespace vekt::fs
