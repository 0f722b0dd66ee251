#include "tests/login/login_peer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "login/token_login.h"
#include "security/security.h"
#include "security/ticket/ticket_file.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

void Openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const test::ProgramResult result = test::RunProgram(argv);
  if (result.status != 0) throw std::runtime_error("openssl failed: " + result.output);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

}  // namespace

Pki::Pki(const std::vector<std::string>& names) : dir(test::MakeTempDir()) {
  caCert = dir + "/ca.pem";
  cert = dir + "/server.pem";
  key = dir + "/server.key";
  const std::string caKey = dir + "/ca.key", request = dir + "/server.csr";
  const std::string extensions = dir + "/extensions";
  test::PutFile(extensions, "subjectAltName=" + Joined(names) + "\n");
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt",
                                           "ec_paramgen_curve:prime256v1", "-nodes"};
  // Named apart, as two authorities are: a certificate is then looked up by its issuer's name.
  const std::string caName = "/CN=Test CA " + dir.substr(dir.rfind('/') + 1);
  std::vector<std::string> ca = {"req", "-x509", "-days", "2", "-subj", caName};
  ca.insert(ca.end(), newKey.begin(), newKey.end());
  ca.insert(ca.end(), {"-keyout", caKey, "-out", caCert});
  Openssl(ca);
  std::vector<std::string> csr = {"req", "-new", "-subj", "/CN=zivu"};
  csr.insert(csr.end(), newKey.begin(), newKey.end());
  csr.insert(csr.end(), {"-keyout", key, "-out", request});
  Openssl(csr);
  Openssl({"x509", "-req", "-in", request, "-CA", caCert, "-CAkey", caKey, "-set_serial", "7",
           "-days", "2", "-extfile", extensions, "-out", cert});
}

std::string Encoded(const GetJwtTicketResponse& response) {
  const std::string bytes = response.SerializeAsString();
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t length = 0;
  Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.data(),
               &length);
  text.resize(length);
  return text;
}

std::string TicketAnswer(std::string_view ticket, std::string_view accessToken) {
  GetJwtTicketResponse response;
  response.set_status(0);
  response.set_vektticket(std::string(ticket));
  response.set_accesstoken(std::string(accessToken));
  return Encoded(response);
}

std::string MakeTicketText(uint32_t uid) {
  Key key;
  Security::GenerateRandomKey(&key);
  TicketAndKey ticket;
  const int err = Security::GetSecurityInstance()->GenerateTicketAndKeyUsingServerKey(
      ServerKey, key, {.uid = uid, .gids = {uid}}, {.expiryTime = TicketIssuer::MAX_EXPIRY_TIME},
      {}, &ticket);
  std::string line;
  if (err != 0 || FormatTicketFileLine("any", ticket, &line) != 0) {
    throw std::runtime_error("no ticket");
  }
  return line.substr(4, line.size() - 5);  // Between "any " and the newline.
}

TokenPeer::TokenPeer(const Pki& pki, const std::vector<Listener>& listeners)
    : peer_({"python3", test::SourceDir() + "/tests/login/token_peer.py", pki.cert, pki.key,
             "7443"}) {
  for (const Listener& listener : listeners) {
    peer_.Write(listener.address + " " + listener.mode + " " + listener.body + "\n");
  }
  peer_.Write("\n");
  if (peer_.ReadLine() != "ready") throw std::runtime_error("the token peer did not start");
}

void TokenPeer::Release() { peer_.Write("release\n"); }

std::vector<std::string> TokenPeer::Requests() {
  peer_.CloseInput();
  std::vector<std::string> lines;
  std::istringstream output(peer_.ReadAll());
  for (std::string line; std::getline(output, line);) lines.push_back(line);
  peer_.Wait();
  return lines;
}

GetJwtTicketRequest DecodedRequest(const std::string& line) {
  // "ADDRESS PATH BODY"
  const std::string body = line.substr(line.rfind(' ') + 1);
  GetJwtTicketRequest request;
  size_t length = 0;
  std::string bytes(body.size(), '\0');
  if (body == "-" || Base64Decode(body.c_str(), body.size(),
                                  reinterpret_cast<unsigned char*>(bytes.data()), &length) != 0) {
    ADD_FAILURE() << "not a request: " << line;
    return request;
  }
  bytes.resize(length);
  EXPECT_TRUE(request.ParseFromString(bytes)) << line;
  return request;
}

}  // namespace vekt::fs
