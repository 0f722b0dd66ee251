/*
 * Exercises the exchange of a token for cluster tickets against a local TLS peer, then the ticket
 * writer and the Base64 routines beneath it. The fixture puts a ticket file, a token file and a
 * certificate for loopback addresses in place; a test adds the cluster list and the peer's answers
 * and logs in. What counts afterwards is the content of the files and the requests that the peer
 * recorded. A login that fails must leave both files as they were. Waits are driven by a manual
 * clock or by the peer's hold mode, not by long sleeps.
 */
#include "login/token_login.h"

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "login/https_post.h"
#include "security/security.h"
#include "tests/login/login_peer.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Makes `ca` one of the authorities that the system trusts, for as long as it lives.
class SystemAuthority {
 public:
  // OpenSSL finds an authority in a directory by a file named after the hash of its subject, with
  // ".0" for the first of that hash; a printed "1a2b3c4d" and newline thus becomes "1a2b3c4d.0".
  // The directory is bind-mounted over the system's, which hides the real authorities without
  // changing them and needs the right to mount.
  explicit SystemAuthority(const Pki& ca) {
    const test::ProgramResult hash =
        test::RunProgram({"openssl", "x509", "-hash", "-noout", "-in", ca.caCert});
    if (hash.status != 0) throw std::runtime_error("openssl failed: " + hash.output);
    const std::string dir = test::MakeTempDir();
    test::PutFile(dir + "/" + hash.output.substr(0, hash.output.find('\n')) + ".0",
                  test::GetFile(ca.caCert));
    if (mount(dir.c_str(), kCertificates, nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot mount the system's authorities");
    }
  }
  // A lazy detach succeeds even while something still has a file below the mount open.
  ~SystemAuthority() { umount2(kCertificates, MNT_DETACH); }

 private:
  static constexpr char kCertificates[] = "/etc/ssl/certs";
};

// An answer that carries a ticket and a token, followed by bytes that no message parses.
std::string UnparsableAnswer() {
  GetJwtTicketResponse response;
  response.set_vektticket("ticket");
  response.set_accesstoken("t2");
  // 0xff has the continuation bit of a varint set and nothing follows it, so the parse fails only
  // after both fields were read. A login that ignored the parse result would find a usable ticket
  // and token.
  const std::string bytes = response.SerializeAsString() + "\xff";
  // Four characters for every three bytes begun, and one for the terminator: 17 bytes need 4 * 6 +
  // 1 = 25.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t length = 0;
  Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.data(),
               &length);
  return text.substr(0, length);
}

class TokenLogin : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ISOLATED();  // Port 7443 of the loopback addresses must be the test's own.
    dir = test::MakeTempDir();
    ticketPath = dir + "/ticket";
    tokenPath = dir + "/token";
    clusterList = dir + "/clusters.conf";
    test::PutFile(ticketPath, "old ticket\n");
    test::PutFile(tokenPath, "t\n1\n");  // Sent as one token.
  }

  int LogIn(const std::string& trustStore) {
    return getTicketFromToken(nullptr, tokenPath.c_str(), ticketPath.c_str(), false,
                              clusterList.c_str(), trustStore.c_str(), nullptr, nullptr);
  }

  // The temporary ticket file is named after the process, and the login runs inside this one, so
  // getpid() gives the name that a failed login must not leave behind.
  void ExpectUntouched() {
    EXPECT_EQ(test::GetFile(ticketPath), "old ticket\n");
    EXPECT_EQ(test::GetFile(tokenPath), "t\n1\n");
    EXPECT_NE(access((ticketPath + "." + std::to_string(getpid())).c_str(), F_OK), 0);
  }

  std::string dir, ticketPath, tokenPath, clusterList;
  Pki pki{{"IP:127.0.0.1", "IP:127.0.0.2", "IP:127.0.0.3", "IP:127.0.0.4", "IP:::1"}};
};

// The whole login through the shared object, as a login tool links it.
TEST_F(TokenLogin, TwoClustersGiveATicketFileThatLoadsAndTheTokenRotates) {
  const std::string first = MakeTicketText(1000), second = MakeTicketText(1001);
  test::PutFile(clusterList,
                "c1 secure=true 127.0.0.1:7222\n"
                "c2 127.0.0.2 127.0.0.3;127.0.0.4\n");
  TokenPeer peer(pki, {{"127.0.0.1", "ok", TicketAnswer(first, "t2")},
                       {"127.0.0.3", "ok", TicketAnswer(second, "t3")},
                       {"127.0.0.4", "ok", TicketAnswer(second, "t4")}});
  const std::string bindings = dir + "/bindings";
  // The loader logs each symbol binding to a file whose name ends in the process id. LD_BIND_NOW
  // makes it bind everything at the start, so functions that are not called are in the log too.
  test::Subprocess program(
      {test::BuildDir() + "/bin/login_program", ticketPath, tokenPath, clusterList, pki.caCert},
      {"LD_BIND_NOW=1", "LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + bindings});
  EXPECT_THAT(program.ReadAll(), HasSubstr("login 0 load 0\n"));
  ASSERT_EQ(program.Wait(), 0);
  // libcurl's TLS is the system's, whatever the library exports under OpenSSL's names.
  int curlBindings = 0;
  std::istringstream lines(test::GetFile(bindings + "." + std::to_string(program.pid())));
  for (std::string line; std::getline(lines, line);) {
    const size_t to = line.find(" to ");
    // Keeps the lines where libcurl comes before " to ", as the object whose symbol is being
    // bound; lines where it only provides the symbol are passed over.
    if (to == std::string::npos || line.find("/libcurl.so") > to) continue;
    ++curlBindings;
    EXPECT_THAT(line.substr(to), Not(HasSubstr("libvektclient"))) << line;
  }
  // Without this, an empty log or another log format would let the loop above pass with nothing
  // checked.
  EXPECT_GT(curlBindings, 100);

  EXPECT_EQ(test::GetFile(ticketPath), "c1 " + first + "\nc2 " + second + "\n");
  struct stat status;
  ASSERT_EQ(stat(ticketPath.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600);
  // The token of the last answer, t3, is the one kept; t2 served only for the exchange with c2.
  EXPECT_EQ(test::GetFile(tokenPath), "t3\n");

  const std::vector<std::string> requests = peer.Requests();
  ASSERT_THAT(requests, ElementsAre(StartsWith("127.0.0.1 /login/token "),
                                    StartsWith("127.0.0.3 /login/token ")));
  EXPECT_EQ(DecodedRequest(requests[0]).authtoken(), "t1");
  EXPECT_EQ(DecodedRequest(requests[1]).authtoken(), "t2");
  EXPECT_FALSE(DecodedRequest(requests[0]).has_username());
}

TEST_F(TokenLogin, AFailedExchangeLeavesBothFilesAlone) {
  const Pki otherCa({"IP:127.0.0.1"});
  const Pki otherAddress({"IP:127.0.0.9"});
  // With otherCa trusted system-wide, a server that it signed must still be refused when the
  // caller names another certificate: the given trust store replaces the system's and does not add
  // to it.
  const SystemAuthority trustedBySystem(otherCa);
  GetJwtTicketResponse refused;
  refused.set_status(7);
  refused.set_error("token expired");
  // A refusal that still brings a token must not rotate the token file.
  refused.set_accesstoken("t2");
  const struct {
    const char* what;
    const Pki& server;
    const Pki& trusted;
    const char* mode;
    std::string body;
  } kCases[] = {
      {"wrong CA", pki, otherCa, "ok", TicketAnswer("ticket", "t2")},
      {"only the system's CA", otherCa, pki, "ok", TicketAnswer("ticket", "t2")},
      {"another address", otherAddress, otherAddress, "ok", TicketAnswer("ticket", "t2")},
      {"HTTP 500", pki, pki, "500", ""},
      {"garbage", pki, pki, "garbage", ""},
      {"does not parse", pki, pki, "ok", UnparsableAnswer()},
      {"status 7", pki, pki, "ok", Encoded(refused)},
      {"silent", pki, pki, "silent", ""},
  };
  test::PutFile(clusterList, "c1 127.0.0.1\n");
  ManualClock clock;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    TokenPeer peer(c.server, {{"127.0.0.1", c.mode, c.body}});
    const auto start = std::chrono::steady_clock::now();
    // Runs on its own thread because this one has to move the clock while the login waits.
    auto login = std::async(std::launch::async, [&] { return LogIn(c.trusted.caCert); });
    // A silent peer is given up after the time-out, on the library's clock.
    int seconds = 0;
    // Each call of the predicate counts as one second of the manual clock and gives the login up
    // to 50 ms of real time to finish.
    ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(1), [&] {
      ++seconds;
      return login.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    }));
    EXPECT_EQ(login.get(), -1);
    if (c.mode == std::string_view("silent")) {
      EXPECT_GE(seconds, kLoginTimeout.count());
      // So little real time shows that the manual clock ended the wait.
      EXPECT_LT(std::chrono::steady_clock::now() - start, kLoginConnectTimeout);
    }
    ExpectUntouched();
  }
}

TEST_F(TokenLogin, ThreadsThatWaitedBehindALoginMakeNoExchange) {
  test::PutFile(clusterList, "c1 127.0.0.1\n");
  TokenPeer peer(pki, {{"127.0.0.1", "hold", TicketAnswer(MakeTicketText(5), "t2")}});
  auto first = std::async(std::launch::async, [&] { return LogIn(pki.caCert); });
  // Once the request has arrived, the first login is in the middle of its exchange, and the second
  // one started below has to queue behind it.
  EXPECT_THAT(peer.NextRequest(), StartsWith("127.0.0.1 "));

  std::atomic<pid_t> waiter = 0;
  auto second = std::async(std::launch::async, [&] {
    waiter = gettid();
    return LogIn(pki.caCert);
  });
  // Until it is blocked on the lock, in futex(2).
  const auto blocked = [&] {
    // The file starts with the number of the system call that the thread is blocked in, 202 for
    // futex on x86-64, or with a word while it runs. A waiter of 0 means that the thread has not
    // stored its id yet.
    std::ifstream syscall("/proc/self/task/" + std::to_string(waiter.load()) + "/syscall");
    std::string number;
    return waiter != 0 && syscall >> number && number == "202";
  };
  while (!blocked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  peer.Release();
  EXPECT_EQ(first.get(), 0);
  EXPECT_EQ(second.get(), 0);
  // The second login succeeds on the result of the first; an exchange of its own would show here
  // as a request.
  EXPECT_EQ(peer.Requests().size(), 0u);  // The first was read above.
  EXPECT_EQ(test::GetFile(tokenPath), "t2\n");
}

TEST_F(TokenLogin, TheTemporaryTicketFileIsNeverAPlantedOne) {
  const std::string victim = dir + "/victim";
  test::PutFile(victim, "keep");
  const std::string temporary = ticketPath + "." + std::to_string(getpid());
  // The login has to replace a link that already holds its temporary name. Writing through it
  // would overwrite the victim.
  ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);

  test::PutFile(clusterList, "c1 127.0.0.1\n");
  const std::string ticket = MakeTicketText(5);
  TokenPeer peer(pki, {{"127.0.0.1", "ok", TicketAnswer(ticket, "t2")}});
  EXPECT_EQ(LogIn(pki.caCert), 0);
  EXPECT_EQ(test::GetFile(victim), "keep");
  EXPECT_EQ(test::GetFile(ticketPath), "c1 " + ticket + "\n");
}

TEST_F(TokenLogin, AnIpv6NodeIsReachedAtItsOwnAddress) {
  // The brackets only part the address from the port; the peer is reached, and its certificate
  // checked, as plain ::1.
  test::PutFile(clusterList, "c1 [::1]:7222\n");
  const std::string ticket = MakeTicketText(5);
  TokenPeer peer(pki, {{"::1", "ok", TicketAnswer(ticket, "t2")}});
  EXPECT_EQ(LogIn(pki.caCert), 0);
  EXPECT_EQ(test::GetFile(ticketPath), "c1 " + ticket + "\n");
  EXPECT_THAT(peer.Requests(), ElementsAre(StartsWith("::1 /login/token ")));
}

TEST_F(TokenLogin, TheUserAndTheRefreshTokenAreSentAndTheRefreshTokenKept) {
  test::PutFile(clusterList, "c1 127.0.0.1\n");
  const std::string refreshPath = dir + "/refresh";
  test::PutFile(refreshPath, "r1\n");
  GetJwtTicketResponse answer;
  answer.set_vektticket(MakeTicketText(5));
  answer.set_accesstoken("t2");
  // Offered but not stored: the refresh file must still hold r1 afterwards.
  answer.set_refreshtoken("r2");
  TokenPeer peer(pki, {{"127.0.0.1", "ok", Encoded(answer)}});
  EXPECT_EQ(
      getTicketFromToken("alice", tokenPath.c_str(), ticketPath.c_str(), false, clusterList.c_str(),
                         pki.caCert.c_str(), refreshPath.c_str(), "ignored"),
      0);
  EXPECT_EQ(test::GetFile(refreshPath), "r1\n");
  const std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const GetJwtTicketRequest request = DecodedRequest(requests[0]);
  EXPECT_EQ(request.username(), "alice");
  EXPECT_EQ(request.refreshtoken(), "r1");
}

TEST(WriteTicket, AFailedWriteInstallsNothing) {
  const std::string dir = test::MakeTempDir();
  GetJwtTicketResponse answer;
  answer.set_vektticket(std::string(4096, 'k'));

  const std::string foreign = dir + "/foreign";  // Not made by WriteTicket.
  test::PutFile(foreign, "a\n");
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  // The last argument asks to append, and a file that is already there with mode 0644 is refused
  // for that, its content kept.
  EXPECT_EQ(WriteTicket(answer, "c1", foreign.c_str(), true), -1);
  EXPECT_EQ(test::GetFile(foreign), "a\n");

  const std::string path = dir + "/ticket.1";
  // By default the signal ends the process at a write past the size limit; ignored, it lets the
  // write fail with an error that WriteTicket can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit drops, since a lowered hard limit could not be raised again without
  // privilege. It covers every file the process writes, so it is restored before anything is
  // checked.
  const rlimit small = {100, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int err = WriteTicket(answer, "c1", path.c_str(), false);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_EQ(err, -1);
  // Up to 100 bytes of the 4096-byte ticket may have reached the disk, so the partial file has to
  // be removed.
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  answer.set_vektticket("k");
  EXPECT_EQ(WriteTicket(answer, "c1", path.c_str(), false), 0);
  EXPECT_EQ(WriteTicket(answer, "c2", path.c_str(), true), 0);
  EXPECT_EQ(test::GetFile(path), "c1 k\nc2 k\n");
  answer.clear_vektticket();
  EXPECT_EQ(WriteTicket(answer, "c3", path.c_str(), true), -1);
}

// Another cluster's line, or a line that no reader takes, must not come from one node's answer.
TEST(WriteTicket, WritesOnlyATicketThatIsOneWordOfItsLine) {
  const std::string path = test::MakeTempDir() + "/ticket";
  GetJwtTicketResponse answer;
  answer.set_vektticket("k");
  ASSERT_EQ(WriteTicket(answer, "c1", path.c_str(), false), 0);
  // The explicit length of 4 keeps the zero byte inside the string; built from the literal alone
  // it would end as a valid "k".
  const std::string kBad[] = {"", "k\nc2 forged", "k c2", "k\tc2", std::string("k\0c2", 4)};
  for (const std::string& bad : kBad) {
    SCOPED_TRACE(bad);
    answer.set_vektticket(bad);
    EXPECT_EQ(WriteTicket(answer, "c2", path.c_str(), true), -1);
    EXPECT_EQ(test::GetFile(path), "c1 k\n");
  }
}

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  const struct {
    std::string bytes, text;
  } kCases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    char text[16];
    // Starts at a value that no case gives, so that an encoder which leaves the length unset for
    // empty input is noticed.
    size_t length = 99;
    Base64Encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), text,
                 &length);
    EXPECT_EQ(std::string(text, length), c.text);
    EXPECT_EQ(text[length], '\0');

    // A null output asks for the size alone: "Zg==" is four characters with two of padding, hence
    // 3 - 2 = 1 byte.
    ASSERT_EQ(Base64Decode(c.text.c_str(), c.text.size(), nullptr, &length), 0);
    EXPECT_EQ(length, c.bytes.size());
    unsigned char bytes[16];
    ASSERT_EQ(Base64Decode(c.text.c_str(), c.text.size(), bytes, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), c.bytes);
  }
  size_t length = 0;
  unsigned char bytes[16];
  // In turn: a length that is no multiple of four, characters outside the alphabet, and padding
  // before the end.
  for (const char* bad : {"Zm9", "Zm9v!!!!", "Z=9v"}) {
    EXPECT_EQ(Base64Decode(bad, strlen(bad), bytes, &length), EINVAL) << bad;
  }
}

}  // namespace
}  // namespace vekt::fs
