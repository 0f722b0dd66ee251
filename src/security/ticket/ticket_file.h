#pragma once

// The ticket file: for each cluster a line of its name, a blank, and a `TicketAndKey` as a word of
// `KeyFileCodec`. A line whose first word begins with '#' is a comment.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/security.pb.h"

namespace vekt::fs {

struct TicketFileEntry {
  std::string clusterName;
  ServerKeyType keyType;  // That of the sealed ticket, but `ServerKey` for `FsrvUtilKey`.
  TicketAndKey ticketAndKey;
};

// EBADF for a damaged word, E2BIG for one of more than 64 KiB.
[[nodiscard]] int DecodeTicketFileEntry(std::string_view clusterName, std::string_view word,
                                        TicketFileEntry* entry);

// Who may have written a ticket file that is used unasked. A ticket decides who the process is to
// the cluster, so a file that someone else could have planted or changed is refused.
struct TicketFileTrust {
  // When set, the file must belong to this user or to root; else it may belong to anyone. Either
  // way no one but its owner and root may write it.
  std::optional<uid_t> owner;
};

// Appends the entries up to the first bad line. A line without a word, even an empty one, gives
// EINVAL. With `trust`, a file that fails it is refused with EACCES after a log line that names it
// and the reason, and nothing of it is read.
[[nodiscard]] int ReadTicketFile(const char* path, std::vector<TicketFileEntry>* entries,
                                 const TicketFileTrust* trust = nullptr);

// One line, with its line end.
[[nodiscard]] int FormatTicketFileLine(std::string_view clusterName,
                                       const TicketAndKey& ticketAndKey, std::string* line);

}  // namespace vekt::fs
