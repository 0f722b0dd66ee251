#pragma once

#include "proto/security.pb.h"

namespace vekt::fs::minicluster {

// What to ask for as the ticket of this process's user: two weeks, with the right to impersonate.
Ticket OwnTicket();

}  // namespace vekt::fs::minicluster
