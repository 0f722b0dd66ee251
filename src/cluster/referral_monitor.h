// Keeps a POSIX client's file of external NFS exports fresh, by running the installation's
// server/getexportsinfo every ten minutes on the servers that ZIVU last named.
#pragma once

#include <string>
#include <vector>

namespace vekt::fs {

class ClientThreads;

struct Referral {
  std::string name;
  std::string addresses;  // Separated by commas.
};

// Replaces the process's list of external NFS servers. Any thread.
void SetReferralInfoPointers(std::vector<Referral> referrals);

// Starts the client's referral monitor unless it runs. The program is told to write `infoPath`.
[[nodiscard]] int StartReferralMonitor(ClientThreads& threads, std::string infoPath);

}  // namespace vekt::fs
