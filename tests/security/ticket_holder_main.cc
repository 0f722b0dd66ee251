// Opens the user's ticket for the cluster in argv[1] with the key file in argv[2], and prints the
// name in it. Exits with the error code.

#include <cstdio>

#include "proto/security.pb.h"
#include "security/security.h"

int main(int /*argc*/, char** argv) {
  using namespace vekt::fs;
  Security& security = *Security::GetSecurityInstance();
  TicketAndKey held;
  Ticket ticket;
  if (int err = security.SetKeyFile(ServerKey, argv[2])) return err;
  if (int err = security.GetTicketAndKeyForCluster(ServerKey, argv[1], &held)) return err;
  const std::string& sealed = held.encryptedticket();
  const int err = security.DecryptTicket(reinterpret_cast<const uint8_t*>(sealed.data()),
                                         sealed.size(), &ticket, nullptr);
  printf("%s\n", ticket.usercreds().username().c_str());
  return err;
}
