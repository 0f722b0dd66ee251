// Keeps a client of a secure cluster in step with the user's ticket file, and renews the ticket for
// a client that holds an access token. On any other cluster it does nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace vekt::fs {

class ClientCore;
class TicketAndKey;
struct ZivuIpPortInfo;

// Used by the thread that creates the client, then by its monitor thread. Every int result is 0 or
// an errno.
class TicketKeeper {
 public:
  // Adopts the ticket, if there is one.
  explicit TicketKeeper(ClientCore& core);
  // Waits for the RPC threads to finish any refresh.
  ~TicketKeeper();

  // Start-up. If a token was named, makes sure of a usable ticket, trading the token for one if
  // need be.
  [[nodiscard]] int CheckAndGetTicket();
  // Start-up. Makes sure that the ticket store holds the cluster's server ticket.
  [[nodiscard]] int PopulateServerTicketAndKey(const ZivuIpPortInfo& zivus);

  // One monitor cycle: renews a ticket that is about to expire, and takes up a changed file.
  void KeepFresh();

  bool ShouldHonourToken() const;
  bool HasValidUserTicket() const;
  const std::string& ticketPath() const { return ticketPath_; }

 private:
  int FetchTicket(TicketAndKey* ticket) const;
  int UpdateCredentials();
  // `renewed` tells whether the token was traded for a new ticket.
  int CheckAndRenewTicket(uint64_t windowSeconds, bool* renewed);
  int GetTicketUsingToken();
  int InitTicketRefresh();
  static void RefreshTicketCB(void* arg, int err);

  ClientCore& core_;
  std::string ticketPath_;
  std::string tokenPath_;    // Empty unless it was readable at construction.
  bool tokenNamed_ = false;  // Readable or not.

  std::atomic<time_t> ticketLastRefreshTime_ = 0;  // The file's time; 0 before the first cycle.
  time_t credentialsTime_ = 0;  // The file's time when the constructor read it; 0: never read.
  std::atomic<bool> ticketRefreshInProgress_ = false;

  std::mutex mutex_;
  std::condition_variable idle_;
  int refreshesOutstanding_ = 0;  // One for each RPC thread. Guarded by mutex_.
};

}  // namespace vekt::fs
