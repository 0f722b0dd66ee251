/*
 * Keeps tickets in memory by key type and cluster, and refreshes them from a watched ticket file
 * during look-ups. A look-up by cluster goes to the file when it misses or when the modification
 * time has advanced, one by position only when the index is past the end. Tickets from a file and
 * tickets set directly pass through the same replace-or-append step, so the later one wins.
 * `ticketMutex_` covers the slots, the file's location and its recorded time together, and stays
 * locked while the file is read.
 */
#include "security/ticket/ticket_and_key_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "security/security_log.h"
#include "security/ticket/ticket_file.h"

namespace vekt::fs {
namespace {

// Lower than the initial 0 of `ticketFileLastModifiedTime_`, so a missing or not yet chosen file
// does not count as updated.
constexpr time_t kNoFile = -1;
constexpr size_t kMaxLocationLength = 255;

std::mutex userTicketPathMutex;

// The reference may be used only under `userTicketPathMutex`, which is why `GetUserTicketPath`
// hands out a copy.
std::string& userTicketPath() {
  static NoDestructor<std::string> path;
  return *path;
}

time_t ModificationTime(const char* path) {
  struct stat status;
  if (stat(path, &status) == 0) return status.st_mtime;
  VEKT_SECURITY_LOG(2, "stat on ticket file %s failed\n", path);
  return kNoFile;
}

}  // namespace

void SetUserTicketPath(std::string_view path) {
  std::lock_guard lock(userTicketPathMutex);
  userTicketPath() = path;
}

std::string GetUserTicketPath() {
  std::lock_guard lock(userTicketPathMutex);
  return userTicketPath();
}

struct TicketAndKeyStore::TicketAndKeyInfo {
  std::string clusterName;
  TicketAndKey ticketAndKey;
};

TicketAndKeyStore::TicketAndKeyStore(uid_t euid)
    : euid_(euid), defaultTicketFile_("/tmp/vektticket_" + std::to_string(euid)) {}

// Defined here because destroying the slots needs the complete `TicketAndKeyInfo`, which the
// header only declares.
TicketAndKeyStore::~TicketAndKeyStore() = default;

std::string TicketAndKeyStore::UserTicketFile() const {
  if (std::string path = GetUserTicketPath(); !path.empty()) return path;
  const char* path = std::getenv("VEKT_TICKETFILE_LOCATION");
  return path != nullptr ? path : defaultTicketFile_;
}

// The pointer leads into the slot's vector, so an append to that slot can invalidate it. Use it
// before the next `Put` or `Load`, and before the mutex is released.
TicketAndKey* TicketAndKeyStore::Find(ServerKeyType keyType, std::string_view clusterName) {
  Slot& slot = ticketAndKeyInfo_[keyType];
  const auto entry = std::ranges::find(slot, clusterName, &TicketAndKeyInfo::clusterName);
  return entry == slot.end() ? nullptr : &entry->ticketAndKey;
}

// A replaced ticket keeps its position, so only a cluster that is new to the slot becomes its
// newest entry.
void TicketAndKeyStore::Put(ServerKeyType keyType, const std::string& clusterName,
                            const TicketAndKey& ticketAndKey) {
  if (TicketAndKey* stored = Find(keyType, clusterName)) {
    *stored = ticketAndKey;
  } else {
    ticketAndKeyInfo_[keyType].push_back({clusterName, ticketAndKey});
  }
}

void TicketAndKeyStore::Store(ServerKeyType keyType, const std::string& clusterName,
                              const TicketAndKey& ticketAndKey) {
  VEKT_SECURITY_LOG(1, "Storing the ticketAndkey for key type %u and clusterName %s\n", keyType,
                    clusterName.c_str());
  if (Find(keyType, clusterName) == nullptr) {
    VEKT_SECURITY_LOG(1, "creating new ticketAndkey for key type %u and clusterName %s\n", keyType,
                      clusterName.c_str());
  }
  Put(keyType, clusterName, ticketAndKey);
}

int TicketAndKeyStore::Load(const char* path, const TicketFileTrust* trust) {
  std::vector<TicketFileEntry> entries;
  const int err = ReadTicketFile(path, &entries, trust);
  // Runs even when `err` is set, so a failed load can still have changed the slots. The order is
  // that of the file: of two lines with the same cluster and key type, the last one stays.
  for (const auto& entry : entries) Store(entry.keyType, entry.clusterName, entry.ticketAndKey);
  return err;
}

// Gives 0 both after a load and when there was nothing new to read, so a caller must search the
// slot again afterwards. Any failure to load comes out as ENOENT.
int TicketAndKeyStore::GetAndSetTicketAndKeyFile() {
  const bool firstLoad = !ticketFileLocation_;
  if (firstLoad) {
    std::string location = UserTicketFile();
    if (location.size() > kMaxLocationLength) {
      VEKT_SECURITY_LOG(0, "Ticket file location is longer than %zu characters: %s\n",
                        kMaxLocationLength, location.c_str());
      return ENOENT;
    }
    // Kept even if the load below fails: later calls stay with this file and no longer look at the
    // user path or the environment. A location that is too long is not kept, so the next call
    // chooses again.
    ticketFileLocation_ = std::move(location);
  }
  const char* path = ticketFileLocation_->c_str();
  // Taken before reading, so that a change made meanwhile is not missed.
  const time_t modified = ModificationTime(path);
  if (!firstLoad) {
    // A watched file that has vanished is no error; the tickets already loaded stay in use.
    if (modified == kNoFile) return 0;
    // With 100 recorded, a file time of 101 leads to a reload, while 100 or 99 does not.
    const bool changed = modified > ticketFileLastModifiedTime_;
    VEKT_SECURITY_LOG(2,
                      "ticket file %s is %smodifed since last check. file mtime %zu "
                      "ticketFileLastModifiedTime_ %zu\n",
                      path, changed ? "" : "not ", modified, ticketFileLastModifiedTime_);
    if (!changed) return 0;
  }
  VEKT_SECURITY_LOG(2, "GetAndSetTicketAndKeyFile: Using ticketfile %s\n", path);
  // Anyone may create a file in /tmp: the default one must be its user's own. A named one may
  // belong to anyone, such as a service that hands it out.
  TicketFileTrust trust;
  if (*ticketFileLocation_ == defaultTicketFile_) trust.owner = euid_;
  if (int err = Load(path, &trust)) {
    VEKT_SECURITY_LOG(2, "Failed to set ticket and key file %s, err %s (%u)\n", path,
                      ErrnoText(err).c_str(), err);
    return ENOENT;
  }
  // Recorded only after a success, so a changed file that failed to load is tried again at the
  // next look-up. If the file appeared only after the `stat`, the old time stays and the next
  // look-up reads it once more.
  if (modified != kNoFile) ticketFileLastModifiedTime_ = modified;
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyForCluster(ServerKeyType keyType, const char* clusterName,
                                                 TicketAndKey* ticketAndKey) {
  if (!HasKeySlot(keyType)) return EINVAL;
  if (clusterName == nullptr) return ENOENT;
  std::lock_guard lock(ticketMutex_);
  if (IsTicketFileUpdatedLocked() || Find(keyType, clusterName) == nullptr) {
    if (int err = GetAndSetTicketAndKeyFile()) return err;
  }
  // Searched anew, because the load may have added the entry or moved the slot's elements.
  const TicketAndKey* stored = Find(keyType, clusterName);
  if (stored == nullptr) return ENOENT;
  *ticketAndKey = *stored;
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                            char* outClusterName, int outClusterNameLen,
                                            TicketAndKey* ticketAndKey) {
  if (!HasKeySlot(keyType)) return EINVAL;
  if (entryIndex < 0) return ENOENT;
  std::lock_guard lock(ticketMutex_);
  // This refers to the vector itself and not to its elements, so it stays valid across the load
  // and shows the entries added by it.
  const Slot& slot = ticketAndKeyInfo_[keyType];
  if (entryIndex >= std::ssize(slot)) {
    if (int err = GetAndSetTicketAndKeyFile()) return err;
  }
  if (entryIndex >= std::ssize(slot)) return ENOENT;
  // Counts from the back: with three entries, index 0 is `slot[2]` and index 2 is `slot[0]`.
  const TicketAndKeyInfo& entry = slot.rbegin()[entryIndex];
  // A name of 7 characters needs a length of 8. A length of zero or less also ends here, before
  // the cast to `size_t`.
  if (std::ssize(entry.clusterName) >= outClusterNameLen) return E2BIG;
  CopyToBuffer(entry.clusterName, {outClusterName, static_cast<size_t>(outClusterNameLen)});
  *ticketAndKey = entry.ticketAndKey;
  return 0;
}

int TicketAndKeyStore::SetTicketAndKey(ServerKeyType keyType, const char* clusterName,
                                       const TicketAndKey& ticketAndKey) {
  if (!HasKeySlot(keyType) || clusterName == nullptr) return EINVAL;
  std::lock_guard lock(ticketMutex_);
  Store(keyType, clusterName, ticketAndKey);
  return 0;
}

int TicketAndKeyStore::SetTicketAndKeyWithEncodedString(const char* clusterName,
                                                        const char* encodedString) {
  if (clusterName == nullptr || encodedString == nullptr) return EINVAL;
  TicketFileEntry entry;
  // Decoded before any locking; `SetTicketAndKey` takes the mutex itself, and a `std::mutex` must
  // not be locked twice by one thread.
  if (int err = DecodeTicketFileEntry(clusterName, encodedString, &entry)) return err;
  return SetTicketAndKey(entry.keyType, clusterName, entry.ticketAndKey);
}

void TicketAndKeyStore::UseClusterTicketAsServerTicket() {
  std::lock_guard lock(ticketMutex_);
  const Slot& slot = ticketAndKeyInfo_[ClusterKey];
  // Goes from newest to oldest, so clusters new to the server slot arrive in reverse: A, B in the
  // cluster slot becomes B, A in an empty server slot. `Put` appends to the other vector, which
  // leaves these iterators valid.
  for (auto entry = slot.rbegin(); entry != slot.rend(); ++entry) {
    Put(ServerKey, entry->clusterName, entry->ticketAndKey);
  }
}

int TicketAndKeyStore::SetTicketAndKeyFile(const char* path) {
  if (path == nullptr) return EINVAL;
  std::lock_guard lock(ticketMutex_);
  const time_t modified = ModificationTime(path);
  // No trust rules are passed, so owner and mode go unchecked here, though a later reload by a
  // look-up does check the mode. A failure leaves the previously watched file in place.
  if (int err = Load(path)) return err;
  ticketFileLocation_ = path;
  if (modified != kNoFile) ticketFileLastModifiedTime_ = modified;
  return 0;
}

// Only adds to the slots; the watched file and its recorded time stay as they are.
int TicketAndKeyStore::AddNewVektServerTicketEntries(const char* vektServerTicketLoc) {
  std::lock_guard lock(ticketMutex_);
  return Load(vektServerTicketLoc);
}

time_t TicketAndKeyStore::GetTicketUpdatedTimeLocked() const {
  return ticketFileLocation_ ? ModificationTime(ticketFileLocation_->c_str()) : kNoFile;
}

bool TicketAndKeyStore::IsTicketFileUpdatedLocked() const {
  return ticketFileLastModifiedTime_ < GetTicketUpdatedTimeLocked();
}

// The public getters lock and then call the `Locked` forms, which look-ups use directly because
// they already hold the mutex.
time_t TicketAndKeyStore::GetTicketUpdatedTime() const {
  std::lock_guard lock(ticketMutex_);
  return GetTicketUpdatedTimeLocked();
}

time_t TicketAndKeyStore::LoadedTicketTime() const {
  std::lock_guard lock(ticketMutex_);
  return ticketFileLastModifiedTime_;
}

bool TicketAndKeyStore::IsTicketFileUpdated() const {
  std::lock_guard lock(ticketMutex_);
  return IsTicketFileUpdatedLocked();
}

}  // namespace vekt::fs
