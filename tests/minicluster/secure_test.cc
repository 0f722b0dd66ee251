/*
 * Checks which user a cluster in secure mode takes a client for, given its ticket and the
 * credentials it claims. Each test logs in through the fixture, then makes a directory under a
 * claimed identity; the owner recorded on it, or a negative error, shows what the servers
 * accepted. When given a ticket, the login writes its file before constructing the client;
 * otherwise it leaves the file as it stands.
 */
#include <gmock/gmock.h>

#include "proto/dbserver.pb.h"
#include "rpc/frame/program_ids.h"
#include "security/security.h"
#include "tests/minicluster/plain_client.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

class Secure : public testing::Test {
 protected:
  // With the ticket that the cluster has issued, or else the given one.
  PlainClient LogIn(const std::optional<MiniClusterTicket>& ticket = std::nullopt) {
    if (ticket) test::PutFile(MiniCluster::TicketFile(), cluster.IssueTicket(*ticket));
    return PlainClient(cluster, true);
  }

  // The owner of a directory that `client` makes, or the failure, negated.
  int ActsAs(PlainClient& client, const CredentialsMsg& claimed) {
    client.user = claimed;
    // The counter gives each call a name not yet used in this test, so the owner read back is that
    // of the directory just made.
    const std::string name = std::to_string(made++);
    const int err = client.Mkdir("fsrv1", cluster.Stat("/").fid, name);
    // Forcing the error negative keeps it apart from a uid, whichever sign the call returned: 13
    // and -13 both give -13, while uid 0 stays 0.
    return err != 0 ? -std::abs(err) : static_cast<int>(cluster.Stat(name).attr.uid());
  }

  MiniCluster cluster{{.secure = true}};
  int made = 0;
};

TEST_F(Secure, TheOwnersTicketImpersonatesAndDataTravelsEncrypted) {
  PlainClient client = LogIn();
  EXPECT_EQ(ActsAs(client, User(4242)), 4242);
  zivu::GetServerKeyResponse keys;
  EXPECT_EQ(client.Call("zivu1", zivu::GetServerKeyProc, zivu::GetServerKeyRequest(), keys), 0);
  EXPECT_EQ(keys.serverkey().key().size(), 32);

  const std::string bytes(20000, 's');
  auto transfer = client.Prepare(cluster.Put("/file", ""), 0, bytes);
  Security::GenerateRandomKey(transfer.request.mutable_datakey());
  std::string sealed(Security::GetEncryptedSize(bytes.size()), '\0');
  ASSERT_EQ(Security::Encrypt(&transfer.request.datakey(),
                              reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              reinterpret_cast<uint8_t*>(sealed.data()), sealed.size(), nullptr),
            0);
  // The request states the sealed size, which is what travels, not the 20000 bytes of plaintext it
  // was prepared with.
  transfer.request.set_encryptedlength(sealed.size());
  transfer.data = sealed;
  EXPECT_EQ(client.Write(transfer), 0);
  // One flipped bit in the sealed data, with the request unchanged, turns the write that just
  // succeeded into an error.
  transfer.data[100] ^= 1;
  EXPECT_EQ(client.Write(transfer), 119);

  auto request = client.ReadRequest(transfer.request.fid(), 0, bytes.size());
  request.set_wiresecurityenabled(true);
  std::string read;
  ReadFileResponse reply;
  ASSERT_EQ(client.Read("fsrv2", request, &read, FileReadMCProc, &reply), 0);
  EXPECT_TRUE(reply.has_datakey());
  EXPECT_EQ(read, bytes);
}

TEST_F(Secure, AnOrdinaryTicketOverridesWhatARequestClaims) {
  PlainClient client = LogIn({{.user = "alice", .uid = 4242}});
  EXPECT_EQ(ActsAs(client, User(0)), 4242);
  zivu::GetServerKeyResponse keys;
  EXPECT_EQ(client.Call("zivu1", zivu::GetServerKeyProc, zivu::GetServerKeyRequest(), keys), EPERM);
  EXPECT_FALSE(keys.has_serverkey());
}

TEST_F(Secure, AScopedTicketNeedsZivusGrant) {
  PlainClient client =
      LogIn({{.user = "alice", .uid = 4242, .canImpersonate = true, .impersonatedUids = {1}}});
  const auto resolve = [&](int uid) {
    zivu::ResolveUserRequest request;
    request.set_uid(uid);
    zivu::ResolveUserResponse reply;
    EXPECT_EQ(client.Call("zivu1", zivu::ResolveUserProc, request, reply), 0);
    return reply.creds();
  };
  // Uid 1 is on the ticket's list, yet a bare claim to it fails; it passes once the credentials
  // come from the resolve call. Uid 0 resolves too but is not on the list, so the directory is
  // refused.
  EXPECT_EQ(ActsAs(client, User(1)), -EACCES);
  EXPECT_EQ(ActsAs(client, resolve(1)), 1);
  EXPECT_EQ(ActsAs(client, resolve(0)), -EACCES);
  // Only the uid changes here; the rest is still what was granted for uid 1.
  CredentialsMsg forged = resolve(1);
  forged.set_uid(0);
  EXPECT_EQ(ActsAs(client, forged), -EACCES);

  // The table service checks the same, and a table belongs to whom it was made for.
  const auto createTable = [&](const CredentialsMsg& claimed, const std::string& name) {
    TableCreateRequest request;
    *request.mutable_parent() = cluster.Stat("/").fid;
    request.set_name(name);
    request.mutable_sattr()->set_mode(0640);
    *request.mutable_creds() = claimed;
    TableCreateResponse reply;
    return client.Call("fsrv1", {ProgramId::DBServer, TableCreateProc}, request, reply);
  };
  EXPECT_EQ(createTable(forged, "forged"), EACCES);
  EXPECT_FALSE(cluster.Exists("/forged"));
  ASSERT_EQ(createTable(resolve(1), "granted"), 0);
  const AttrMsg made = cluster.Stat("/granted").attr;
  EXPECT_EQ(made.uid(), 1u);
  EXPECT_EQ(made.mode() & 07777, 0640u);
}

TEST_F(Secure, AnotherClustersTicketIsRefused) {
  MiniCluster other({.secure = true});  // Has the same name, and so takes over the ticket file.
  PlainClient client = LogIn();
  EXPECT_LT(ActsAs(client, User(0)), 0);
  EXPECT_THAT(cluster.Calls(), testing::IsEmpty());
}

}  // namespace
}  // namespace vekt::fs
