/*
 * Turns ticket files into entries, and an entry back into a line. `ReadTicketFile` opens the file,
 * checks its owner and mode if asked to, and passes the first two words of each line to
 * `DecodeTicketFileEntry`. That undoes the text coding, parses the message and takes the key type
 * from the sealed ticket inside it. Failures are errno values, and reading stops at the first one.
 */
#include "security/ticket/ticket_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/strings.h"
#include "security/key_file_codec.h"
#include "security/line_reader.h"
#include "security/security_log.h"
#include "security/ticket/ticket_validator.h"

namespace vekt::fs {
namespace {

constexpr int kMaxEntrySize = 65536;
// No word this short holds anything: it is less than an IV and a tag.
constexpr size_t kTooShortForTicket = 32;

// Why the file that `reader` opened cannot be trusted, or nothing.
std::optional<std::string> Distrust(const LineReader& reader, const TicketFileTrust& trust) {
  struct stat status;
  if (const int err = reader.Status(&status)) return "its owner cannot be read: " + ErrnoText(err);
  if (!S_ISREG(status.st_mode)) return std::string("it is not a regular file");
  if (trust.owner && status.st_uid != *trust.owner && status.st_uid != 0) {
    return "it belongs to uid " + std::to_string(status.st_uid) + ", not to uid " +
           std::to_string(*trust.owner) + " or root";
  }
  // A mode of 0644 passes and 0664 does not. The mask 07777 below drops the file type bits, so
  // that 0100664 is shown as 0664.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("users other than its owner may write it (mode ") + mode + ")";
  }
  return std::nullopt;
}

}  // namespace

int DecodeTicketFileEntry(std::string_view clusterName, std::string_view word,
                          TicketFileEntry* entry) {
  // A word of exactly 32 characters is still refused. On any failure here or below `*entry` may be
  // partly filled, so use it only after a 0.
  if (word.size() <= kTooShortForTicket) {
    VEKT_SECURITY_LOG(0, "Failed to parse (decode phase) the TicketAndKeyLine \n");
    return EBADF;
  }
  // The first test also keeps the cast in range: a word that gets past it has at most 131072
  // characters, which fits an `int`.
  if (word.size() > 2 * kMaxEntrySize ||
      KeyFileCodec::GetDecodedLengthForKeyFileData(word.data(), static_cast<int>(word.size())) >
          kMaxEntrySize) {
    VEKT_SECURITY_LOG(0, "TicketAndKey line too big\n");
    return E2BIG;
  }
  std::string bytes;
  if (int err = KeyFileCodec::DecodeDataFromKeyFile(word, &bytes)) {
    VEKT_SECURITY_LOG(0, "Failed to parse (decode phase) the TicketAndKeyLine err: %d\n", err);
    return EBADF;
  }
  if (!entry->ticketAndKey.ParseFromString(bytes)) {
    VEKT_SECURITY_LOG(
        0, "Failed to parse (parse protobuf phase) the TicketAndKeyLine entry err %u\n", 0);
    return EBADF;
  }
  const std::string& sealed = entry->ticketAndKey.encryptedticket();
  // The line does not state the key type; it is read from the front of the sealed ticket, which
  // takes no key.
  if (TicketValidator::GetTicketKeyType(reinterpret_cast<const uint8_t*>(sealed.data()),
                                        static_cast<int>(sealed.size()), &entry->keyType) != 0 ||
      !HasKeySlot(entry->keyType)) {
    VEKT_SECURITY_LOG(0, "Failed to parse ticket in the TicketAndKeyLine \n");
    return EBADF;
  }
  // Mapped only after the slot test, which therefore sees the type that the ticket itself names.
  if (entry->keyType == FsrvUtilKey) entry->keyType = ServerKey;
  entry->clusterName = clusterName;
  VEKT_SECURITY_LOG(1, "Adding TicketAndKey entry for cluster %s keyType: %d\n",
                    entry->clusterName.c_str(), entry->keyType);
  return 0;
}

int ReadTicketFile(const char* path, std::vector<TicketFileEntry>* entries,
                   const TicketFileTrust* trust) {
  LineReader reader(kMaxEntrySize);
  if (int err = reader.Open(path, /*logLevel=*/1)) return err;
  // Checked on the open file, so that nothing can be swapped in between.
  if (trust != nullptr) {
    if (const std::optional<std::string> reason = Distrust(reader, *trust)) {
      VEKT_SECURITY_LOG(0,
                        "Ticket file %s is not used: %s. Remove it, or make it yours and writable "
                        "by you alone, and log in again\n",
                        path, reason->c_str());
      return EACCES;
    }
  }
  // Words after the second are ignored.
  while (const auto words = reader.Next()) {
    if (words->size() < 2) {
      // The lone word may be a ticket whose cluster name was lost, so none of it is shown.
      VEKT_SECURITY_LOG(0, "TicketAndKey file %s parsing failed clusterName %s\n", path, "");
      return EINVAL;
    }
    TicketFileEntry entry;
    if (int err = DecodeTicketFileEntry((*words)[0], (*words)[1], &entry)) {
      VEKT_SECURITY_LOG(0, "Failed to SetTicketAndKeyWithEncodedString err %u\n", err);
      return err;
    }
    // Reached only by a fully decoded entry, so the caller's list never receives a half-filled
    // one.
    entries->push_back(std::move(entry));
  }
  return reader.error();
}

int FormatTicketFileLine(std::string_view clusterName, const TicketAndKey& ticketAndKey,
                         std::string* line) {
  // Encoded into a local first, so `*line` is untouched on failure. The cluster name is written as
  // it is: it must contain no blank and not begin with '#', or the line will not read back as this
  // entry.
  std::string word;
  if (int err =
          KeyFileCodec::EncodeDataForWritingToKeyFile(ticketAndKey.SerializeAsString(), &word))
    return err;
  *line = std::string(clusterName) + ' ' + word + '\n';
  return 0;
}

}  // namespace vekt::fs
