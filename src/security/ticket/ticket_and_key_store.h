#pragma once

#include <sys/types.h>

#include <array>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

struct TicketFileTrust;

// The process-wide ticket file that a daemon configures; empty for none. Thread-safe.
VEKT_EXPORT void SetUserTicketPath(std::string_view path);
VEKT_EXPORT std::string GetUserTicketPath();

// The tickets that this process presents, by key type and cluster, and the ticket file they come
// from. The file is chosen at the first look-up that misses, and read again whenever its
// modification time has moved on by a second. Entries are replaced but never removed.
// Thread-safe; a look-up can block on that file. A key type without a slot gives EINVAL.
class VEKT_EXPORT TicketAndKeyStore {
 public:
  explicit TicketAndKeyStore(uid_t euid);
  ~TicketAndKeyStore();

  // ENOENT without a ticket, and while a changed ticket file cannot be loaded.
  [[nodiscard]] int GetTicketAndKeyForCluster(ServerKeyType keyType, const char* clusterName,
                                              TicketAndKey* ticketAndKey);
  // By position, the newest entry first. E2BIG when the name and its NUL do not fit.
  [[nodiscard]] int GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                         char* outClusterName, int outClusterNameLen,
                                         TicketAndKey* ticketAndKey);

  [[nodiscard]] int SetTicketAndKey(ServerKeyType keyType, const char* clusterName,
                                    const TicketAndKey& ticketAndKey);
  // Takes the second word of a ticket file's line. EBADF or E2BIG for a bad one.
  [[nodiscard]] int SetTicketAndKeyWithEncodedString(const char* clusterName,
                                                     const char* encodedString);
  // Copies every `ClusterKey` ticket into the `ServerKey` slot.
  void UseClusterTicketAsServerTicket();

  // Both load a ticket file, and keep the entries before a bad line. After a success the first
  // makes it the file that look-ups watch.
  [[nodiscard]] int SetTicketAndKeyFile(const char* path);
  [[nodiscard]] int AddNewVektServerTicketEntries(const char* vektServerTicketLoc);

  // The watched file's modification time; -1 before one is chosen or when it is missing.
  time_t GetTicketUpdatedTime() const;
  bool IsTicketFileUpdated() const;
  // The watched file's modification time as it was when its entries were last read; 0 before.
  time_t LoadedTicketTime() const;

  // The user ticket path, else $VEKT_TICKETFILE_LOCATION, else "/tmp/vektticket_<effective uid>".
  std::string UserTicketFile() const;

 private:
  struct TicketAndKeyInfo;
  using Slot = std::vector<TicketAndKeyInfo>;  // The newest entry last.

  // All of these need ticketMutex_.
  TicketAndKey* Find(ServerKeyType keyType, std::string_view clusterName);
  void Put(ServerKeyType keyType, const std::string& clusterName, const TicketAndKey& ticketAndKey);
  void Store(ServerKeyType keyType, const std::string& clusterName,
             const TicketAndKey& ticketAndKey);
  int Load(const char* path, const TicketFileTrust* trust = nullptr);
  int GetAndSetTicketAndKeyFile();
  time_t GetTicketUpdatedTimeLocked() const;
  bool IsTicketFileUpdatedLocked() const;

  const uid_t euid_;
  const std::string defaultTicketFile_;
  mutable std::mutex ticketMutex_;  // Guards the members below.
  std::array<Slot, kNumKeySlots> ticketAndKeyInfo_;
  std::optional<std::string> ticketFileLocation_;
  time_t ticketFileLastModifiedTime_ = 0;
};

}  // namespace vekt::fs
