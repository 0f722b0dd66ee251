#pragma once

#include <cstdint>

#include "base/check.h"
#include "proto/security.pb.h"
#include "security/security.h"
#include "tests/rpc/echo/echo_program.h"

namespace vekt::fs {

// An external ticket for the secure cluster. Needs JoinSecureCluster with the server key.
inline TicketAndKey MakeTicket(uint32_t uid, TicketOptionalParams params = {.isExternal = true}) {
  TicketAndKey ticket;
  VEKT_CHECK(Security::GetSecurityInstance()->GenerateTicketAndKey(
                 ServerKey, {.uid = uid, .gids = {uid}},
                 {.expiryTime = TicketIssuer::MAX_EXPIRY_TIME}, params, &ticket) == 0);
  return ticket;
}

// Makes `ticket` the one that this process presents.
inline void UseTicket(const TicketAndKey& ticket) {
  VEKT_CHECK(Security::GetSecurityInstance()->SetTicketAndKey(ServerKey, kSecureCluster, ticket) ==
             0);
}

}  // namespace vekt::fs
