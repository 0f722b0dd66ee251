// The user that a client acts as when the calling thread names none: the process's own, or on a
// secure cluster the one in the ticket.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vekt::fs {

class TicketAndKey;

struct DefaultUser {
  uint32_t clientUid = 0;
  uint32_t clientGid = 0;
  uint32_t clientEgid = 0;
  std::vector<uint32_t> clientGids;  // The effective gid first.

  // What the ticket says. Without one, a client of a secure cluster may try to impersonate.
  std::optional<std::string> ticketUserName;
  bool canImpersonate = true;
  std::vector<uint32_t> impersonatedUids;
  std::vector<uint32_t> impersonatedGids;
  // These two never go back to false.
  bool scopedImpersonation = false;  // Acting for a user takes that user's impersonation message.
  bool isTenant = false;

  // The identity of this process.
  static DefaultUser InitCreds();

  // This user as `ticket` replaces it.
  DefaultUser WithTicket(const TicketAndKey& ticket, bool alwaysImpersonate) const;

  friend bool operator==(const DefaultUser&, const DefaultUser&) = default;
};

// Holds the current DefaultUser so that readers take no lock and never see half of a change.
class DefaultUserCell {
 public:
  explicit DefaultUserCell(DefaultUser initial) { Publish(std::move(initial)); }

  // Immutable, and valid as long as the cell.
  const DefaultUser& Get() const { return *current_.load(std::memory_order_acquire); }
  void Publish(DefaultUser user);

 private:
  std::atomic<const DefaultUser*> current_ = nullptr;
  std::mutex mutex_;
  // Every distinct user published so far, since a reader may still hold any. Guarded by mutex_.
  std::vector<std::unique_ptr<const DefaultUser>> published_;
};

}  // namespace vekt::fs
