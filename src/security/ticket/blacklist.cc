/*
 * Holds, per server queue, the latest revocation time of each listed user, and compares an
 * external ticket's creation time with it.
 */
#include "security/ticket/blacklist.h"

#include <algorithm>

#include "proto/security.pb.h"

namespace vekt::fs {
namespace {

size_t MyServerId() { return static_cast<size_t>(GetRPCServerIdx(GetMyQid())); }

}  // namespace

void Blacklist::UpdateBlacklistedAe(const uint32_t* ids, const uint64_t* blacklistTimes,
                                    int numUids, bool reinitBlacklist) {
  AeHashTable& table = aeHashTable_[MyServerId()];
  std::lock_guard lock(table.mutex);
  if (reinitBlacklist) table.times.clear();
  for (int i = 0; i < numUids; ++i) {
    // A new id starts at 0 here, so `max` then takes the given time; an id listed twice ends with
    // the larger one.
    uint64_t& time = table.times[ids[i]];
    time = std::max(time, blacklistTimes[i]);
  }
}

void Blacklist::RemoveBlacklistedAe(const uint32_t* uids, int numUids) {
  AeHashTable& table = aeHashTable_[MyServerId()];
  std::lock_guard lock(table.mutex);
  for (int i = 0; i < numUids; ++i) table.times.erase(uids[i]);
}

uint64_t Blacklist::GetBlacklistTime(uint32_t id) const {
  const AeHashTable& table = aeHashTable_[MyServerId()];
  std::lock_guard lock(table.mutex);
  const auto entry = table.times.find(id);
  return entry == table.times.end() ? 0 : entry->second;
}

bool Blacklist::IsTicketBlacklisted(const Ticket* ticket) const {
  if (!ticket->isexternal()) return false;
  const uint64_t time = GetBlacklistTime(ticket->usercreds().uid());
  // Milliseconds are cut to whole seconds: 5999 covers a ticket made in second 5, but not one from
  // second 6.
  return time != 0 && time / 1000 >= ticket->creationtimesec();
}

}  // namespace vekt::fs
