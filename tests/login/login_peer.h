// What the token login meets in tests: a private certificate authority made with the openssl
// command, and ZIVU's HTTPS login scripted in Python. Both live in the test's sandbox.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/security.pb.h"
#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {

// A certificate authority, and a server certificate that it signed.
struct Pki {
  // The server certificate names the addresses `names`, as "IP:127.0.0.1".
  explicit Pki(const std::vector<std::string>& names);

  std::string dir;
  std::string caCert;  // The trust store.
  std::string cert, key;
};

// Answer bodies, as ZIVU encodes them.
std::string Encoded(const GetJwtTicketResponse& response);
std::string TicketAnswer(std::string_view ticket, std::string_view accessToken);

// A ticket that the security layer loads, as the text of a ticket file line.
std::string MakeTicketText(uint32_t uid);

// ZIVU's login on port 7443 of some addresses. See token_peer.py for the modes.
class TokenPeer {
 public:
  struct Listener {
    std::string address;
    std::string mode;
    std::string body = {};
  };
  TokenPeer(const Pki& pki, const std::vector<Listener>& listeners);

  // Lets the answers of "hold" go.
  void Release();
  // Stops the peer and returns its requests, as "ADDRESS BODY", in order of arrival.
  std::vector<std::string> Requests();
  // The next request, waiting for it.
  std::string NextRequest() { return peer_.ReadLine(); }

 private:
  test::Subprocess peer_;
};

// A request as the peer printed it.
GetJwtTicketRequest DecodedRequest(const std::string& line);

}  // namespace vekt::fs
