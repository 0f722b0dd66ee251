// Logs in with a token, then loads the ticket file as a client would:
//
//   login_program TICKET_FILE TOKEN_FILE CLUSTER_LIST TRUST_STORE
//
// Prints "login R load L", with the results of both.

#include <cstdio>

#include "login/token_login.h"
#include "security/security.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const int login =
      getTicketFromToken(nullptr, argv[2], argv[1], false, argv[3], argv[4], nullptr, nullptr);
  const int load = vekt::fs::Security::GetSecurityInstance()->SetTicketAndKeyFile(argv[1]);
  printf("login %d load %d\n", login, load);
  return 0;
}
