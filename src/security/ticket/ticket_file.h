#pragma once

// The ticket file: for each cluster a line of its name, a blank, and a `TicketAndKey` as a word of
// `KeyFileCodec`. A line whose first word begins with '#' is a comment.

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

// Appends the entries up to the first bad line. A line without a word, even an empty one, gives
// EINVAL.
[[nodiscard]] int ReadTicketFile(const char* path, std::vector<TicketFileEntry>* entries);

// One line, with its line end.
[[nodiscard]] int FormatTicketFileLine(std::string_view clusterName,
                                       const TicketAndKey& ticketAndKey, std::string* line);

}  // namespace vekt::fs
