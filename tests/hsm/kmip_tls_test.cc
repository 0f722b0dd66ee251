#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "hsm/kmip_connection.h"
#include "ossl/ossl.h"
#include "tests/hsm/hsm_fixture.h"

namespace vekt::fs {
namespace {

using ::testing::HasSubstr;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Listening(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A CA, a server and a client certificate signed by it, and a CA that signed neither.
class KmipTls : public ::testing::Test {
 protected:
  void SetUp() override {
    Ca("ca");
    Ca("other");
    Signed("server", "serverAuth");
    Signed("client", "clientAuth");
    test::PutFile(dir_ + "/ext", "extendedKeyUsage=clientAuth\n");
  }

  void Ca(const std::string& name) {
    RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name,
             "-days", "2", "-keyout", dir_ + "/" + name + ".key", "-out",
             dir_ + "/" + name + ".pem"});
  }

  void Signed(const std::string& name, const std::string& usage) {
    test::PutFile(dir_ + "/" + name + ".ext", "extendedKeyUsage=" + usage + "\n");
    RunTool({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout",
             dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".csr"});
    RunTool({"openssl", "x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA", dir_ + "/ca.pem",
             "-CAkey", dir_ + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile",
             dir_ + "/" + name + ".ext", "-out", dir_ + "/" + name + ".pem"});
  }

  std::string File(const std::string& name) { return test::GetFile(dir_ + "/" + name); }

  // 0 when a context from these texts reaches the server.
  int Connect(int port, const std::string& ca, const std::string& key = "") {
    const std::string cert = File("client.pem");
    const std::string clientKey = key.empty() ? File("client.key") : key;
    SSL_CTX* context = nullptr;
    if (initialize_KMIP_connection(&context, reinterpret_cast<const uint8_t*>(cert.data()),
                                   cert.size(), reinterpret_cast<const uint8_t*>(clientKey.data()),
                                   clientKey.size(), reinterpret_cast<const uint8_t*>(ca.data()),
                                   ca.size()) != 0) {
      return -2;
    }
    BIO* bio = reinterpret_cast<BIO*>(0x1);
    const std::string portText = std::to_string(port);
    const int result = connect_to_KMIP_server(context, &bio, "127.0.0.1", portText.c_str());
    if (result == 0) {
      EXPECT_NE(bio, nullptr);
      ossl::BIO_free_all(bio);
    } else {
      EXPECT_EQ(bio, nullptr);
    }
    ossl::SSL_CTX_free(context);
    return result;
  }

  KeyStoreHome home_;
  const std::string dir_ = test::MakeTempDir();
};

TEST_F(KmipTls, OnlyTheRightCaLetsTheHandshakeThrough) {
  const int port = FreePort();
  test::Subprocess server({"openssl", "s_server", "-tls1_2", "-Verify", "1", "-accept",
                           "127.0.0.1:" + std::to_string(port), "-cert", dir_ + "/server.pem",
                           "-key", dir_ + "/server.key", "-CAfile", dir_ + "/ca.pem", "-quiet"});
  ASSERT_TRUE(Listening(port));
  EXPECT_EQ(Connect(port, File("ca.pem")), 0);
  EXPECT_THAT(
      test::GetFile(KeyStoreHome::Path("/logs/vekthsm.log")),
      HasSubstr("Connection to KMIP server 127.0.0.1:" + std::to_string(port) + " is successful"));
  EXPECT_EQ(Connect(port, File("other.pem") + File("ca.pem")), 0);
  EXPECT_EQ(Connect(port, File("other.pem")), -1);
  EXPECT_THAT(test::GetFile(KeyStoreHome::Path("/logs/vekthsm.log")),
              HasSubstr("BIO_do_connect failed, error"));
  EXPECT_EQ(Connect(port, File("ca.pem"), "no key here"), -2);
  EXPECT_EQ(Connect(port, File("ca.pem"), File("other.key")), -2);
  server.Kill();
}

TEST_F(KmipTls, AKmipServerAcceptsTheClient) {
  const int port = FreePort();
  const std::string policies = test::MakeTempDir();
  test::PutFile(dir_ + "/server.conf",
                "[server]\nhostname=127.0.0.1\nport=" + std::to_string(port) +
                    "\ncertificate_path=" + dir_ + "/server.pem\nkey_path=" + dir_ +
                    "/server.key\nca_path=" + dir_ + "/ca.pem\nauth_suite=TLS1.2\npolicy_path=" +
                    policies + "\nenable_tls_client_auth=True\ndatabase_path=" + dir_ +
                    "/kmip.db\nlogging_level=INFO\n");
  // In a session of its own, so that its workers go down with it.
  test::Subprocess server(
      {"setsid", "pykmip-server", "-f", dir_ + "/server.conf", "-l", dir_ + "/kmip.log"});
  const auto stop = [&] {
    kill(-server.pid(), SIGKILL);
    server.Kill();
  };
  if (!Listening(port)) {
    stop();
    FAIL() << (std::filesystem::exists(dir_ + "/kmip.log") ? File("kmip.log") : "no log");
  }
  EXPECT_EQ(Connect(port, File("ca.pem")), 0);
  EXPECT_EQ(Connect(port, File("other.pem")), -1);
  stop();
}

}  // namespace
}  // namespace vekt::fs
