// Ticket files and key files as they lie on disk, whatever their bytes, and ticket file words that
// this target seals with the file key, so that what lies inside the seal is tried too. A word that
// reads back is written again as the same line.

#include "security/ticket/ticket_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "proto/security.pb.h"
#include "security/key_file_codec.h"
#include "security/key_store.h"

using namespace vekt::fs;

namespace {

// The file that each input becomes.
class ScratchFile {
 public:
  ScratchFile() : fd_(memfd_create("fuzz", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    FUZZ_CHECK(fd_ >= 0);
  }

  const char* Hold(const std::string& bytes) {
    FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    FUZZ_CHECK(pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    return path_.c_str();
  }

 private:
  const int fd_;
  const std::string path_;
};

void ReadWhole(const std::string& bytes) {
  static ScratchFile file;
  std::vector<TicketFileEntry> entries;
  const int err = ReadTicketFile(file.Hold(bytes), &entries);
  FUZZ_CHECK(err == 0 || err == EINVAL || err == EBADF || err == E2BIG);
  for (const TicketFileEntry& entry : entries) {
    FUZZ_CHECK(!entry.clusterName.empty());
    FUZZ_CHECK(entry.keyType != FsrvUtilKey);
  }
}

void ReadKeyFile(const std::string& bytes) {
  static ScratchFile file;
  KeyStore keys;
  if (keys.SetKeyFileInternal(ServerKey, file.Hold(bytes)) != 0) {
    FUZZ_CHECK(!keys.HasKey(ServerKey));
  }
}

void ReadSealedWord(const std::string& serialized) {
  std::string word;
  FUZZ_CHECK(KeyFileCodec::EncodeDataForWritingToKeyFile(serialized, &word) == 0);
  std::string back;
  FUZZ_CHECK(KeyFileCodec::DecodeDataFromKeyFile(word, &back) == 0);
  FUZZ_CHECK(back == serialized);

  TicketFileEntry entry;
  if (DecodeTicketFileEntry("cluster", word, &entry) != 0) return;
  std::string line;
  FUZZ_CHECK(FormatTicketFileLine(entry.clusterName, entry.ticketAndKey, &line) == 0);
  FUZZ_CHECK(line.back() == '\n');
  const size_t blank = line.find(' ');
  FUZZ_CHECK(line.substr(0, blank) == "cluster");
  TicketFileEntry again;
  FUZZ_CHECK(DecodeTicketFileEntry("cluster", line.substr(blank + 1, line.size() - blank - 2),
                                   &again) == 0);
  FUZZ_CHECK(again.keyType == entry.keyType);
  FUZZ_CHECK(again.ticketAndKey.SerializeAsString() == entry.ticketAndKey.SerializeAsString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int form = in.ConsumeIntegralInRange(0, 2);
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  form == 0 ? ReadWhole(bytes) : form == 1 ? ReadKeyFile(bytes) : ReadSealedWord(bytes);
  return 0;
}
