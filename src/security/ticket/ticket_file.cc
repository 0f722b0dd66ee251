#include "security/ticket/ticket_file.h"

#include <cerrno>

#include "security/key_file_codec.h"
#include "security/line_reader.h"
#include "security/security_log.h"
#include "security/ticket/ticket_validator.h"

namespace vekt::fs {
namespace {

constexpr int kMaxEntrySize = 65536;
// No word this short holds anything: it is less than an IV and a tag.
constexpr size_t kTooShortForTicket = 32;

}  // namespace

int DecodeTicketFileEntry(std::string_view clusterName, std::string_view word,
                          TicketFileEntry* entry) {
  if (word.size() <= kTooShortForTicket) {
    VEKT_SECURITY_LOG(0, "Failed to parse (decode phase) the TicketAndKeyLine \n");
    return EBADF;
  }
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
  if (TicketValidator::GetTicketKeyType(reinterpret_cast<const uint8_t*>(sealed.data()),
                                        static_cast<int>(sealed.size()), &entry->keyType) != 0 ||
      !HasKeySlot(entry->keyType)) {
    VEKT_SECURITY_LOG(0, "Failed to parse ticket in the TicketAndKeyLine \n");
    return EBADF;
  }
  if (entry->keyType == FsrvUtilKey) entry->keyType = ServerKey;
  entry->clusterName = clusterName;
  VEKT_SECURITY_LOG(1, "Adding TicketAndKey entry for cluster %s keyType: %d\n",
                    entry->clusterName.c_str(), entry->keyType);
  return 0;
}

int ReadTicketFile(const char* path, std::vector<TicketFileEntry>* entries) {
  LineReader reader(kMaxEntrySize);
  if (int err = reader.Open(path, /*logLevel=*/1)) return err;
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
    entries->push_back(std::move(entry));
  }
  return reader.error();
}

int FormatTicketFileLine(std::string_view clusterName, const TicketAndKey& ticketAndKey,
                         std::string* line) {
  std::string word;
  if (int err =
          KeyFileCodec::EncodeDataForWritingToKeyFile(ticketAndKey.SerializeAsString(), &word))
    return err;
  *line = std::string(clusterName) + ' ' + word + '\n';
  return 0;
}

}  // namespace vekt::fs
