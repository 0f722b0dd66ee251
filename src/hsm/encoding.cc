/*
 * Converts between bytes and hexadecimal text, checks and trims short strings, reads a file into a
 * caller's buffer and looks up the daemon user's ids. Functions with an int result return 0 or an
 * errno value, and their length arguments carry the capacity in and the used size out. The user
 * look-up chains the configuration reader, the trimming done here and the system's user database.
 */
#include "hsm/encoding.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/daemon_conf.h"
#include "base/files.h"
#include "base/unique_fd.h"

namespace vekt::fs {
namespace {

constexpr char kWhiteSpace[] = " \t\v\r\n";
constexpr size_t kMaxUserName = 4095;

int HexDigit(char chr) {
  if (chr >= '0' && chr <= '9') return chr - '0';
  if (chr >= 'A' && chr <= 'F') return chr - 'A' + 10;
  if (chr >= 'a' && chr <= 'f') return chr - 'a' + 10;
  return -1;
}

// The value of `vekt.daemon.user`, or the error that ends the look-up.
int ReadDaemonUser(std::string* user) {
  std::string value;
  if (int err = ReadDaemonConfValue("vekt.daemon.user", DaemonConfRule::kFirstEquals, &value)) {
    return err;
  }
  // An empty value is EINVAL, while one that is empty only after trimming is ENOENT.
  if (value.empty()) return EINVAL;
  *user = trim_whitespace(value).substr(0, kMaxUserName);
  return user->empty() ? ENOENT : 0;
}

}  // namespace

int hexadecimalToBinary(const char* inHexBuffer, uint8_t* outBuffer, uint32_t* outBufferLength) {
  if (inHexBuffer == nullptr || outBufferLength == nullptr) return EINVAL;
  const size_t length = strlen(inHexBuffer);
  if (length % 2 != 0 || length / 2 > *outBufferLength) return EINVAL;
  if (length > 0 && outBuffer == nullptr) return EINVAL;
  // All digits are checked before the first byte is written, so bad input leaves the buffer and
  // the length untouched.
  for (size_t i = 0; i < length; i += 2) {
    const int high = HexDigit(inHexBuffer[i]);
    const int low = HexDigit(inHexBuffer[i + 1]);
    if (high < 0 || low < 0) return EINVAL;
  }
  // The pair "1a" gives 1 << 4 | 10, the byte 26.
  for (size_t i = 0; i < length; i += 2) {
    outBuffer[i / 2] =
        static_cast<uint8_t>(HexDigit(inHexBuffer[i]) << 4 | HexDigit(inHexBuffer[i + 1]));
  }
  *outBufferLength = static_cast<uint32_t>(length / 2);
  return 0;
}

int binaryToHexadecimal(const uint8_t* inBinaryBuffer, int inBinaryLength, char* outBuffer,
                        uint32_t* outBufferLength) {
  if (outBuffer == nullptr || outBufferLength == nullptr) return EINVAL;
  // Computed in 64 bits because twice a large int would overflow; a negative length counts as 0
  // and gives empty text.
  const uint64_t length = inBinaryLength > 0 ? 2 * uint64_t(inBinaryLength) : 0;
  if (*outBufferLength < length + 1) return EINVAL;
  // Clearing the whole capacity also supplies the terminating zero.
  memset(outBuffer, 0, *outBufferLength);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < inBinaryLength; ++i) {
    outBuffer[2 * i] = kDigits[inBinaryBuffer[i] >> 4];
    outBuffer[2 * i + 1] = kDigits[inBinaryBuffer[i] & 0xF];
  }
  *outBufferLength = static_cast<uint32_t>(length);
  return 0;
}

std::string trim_whitespace(const std::string& line) {
  const size_t first = line.find_first_not_of(kWhiteSpace);
  // Without this return an all-blank line would pass npos to substr, which throws
  // std::out_of_range.
  if (first == std::string::npos) return "";
  const size_t last = line.find_last_not_of(kWhiteSpace);
  return line.substr(first, last - first + 1);
}

bool isValidPortNumber(const char* sPortNumber) {
  if (sPortNumber == nullptr || sPortNumber[0] < '1' || sPortNumber[0] > '9') return false;
  long value = 0;
  for (const char* at = sPortNumber; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return false;
    value = value * 10 + (*at - '0');
    // Stopping here keeps the sum from overflowing however long the text is: before this test it
    // is at most 65535 * 10 + 9.
    if (value > 65535) return false;
  }
  return value >= 1;
}

int read_file_to_buffer(const char* path_name, char* buffer, long* buflen) {
  struct stat status;
  if (stat(path_name, &status) != 0) return errno;
  if (buflen == nullptr) return EINVAL;
  if (buffer == nullptr) {
    *buflen = status.st_size;
    return 0;
  }
  if (status.st_size > *buflen) return EFBIG;
  // The size test above has already turned away a negative `*buflen`. A file that fills the buffer
  // exactly leaves no zero after it.
  memset(buffer, 0, *buflen);
  UniqueFd fd;
  if (const int err = OpenRegularFile(path_name, &fd)) return err;
  long done = 0;
  // Reads up to the size stat gave, so bytes appended since are left out; a short read goes on
  // where it stopped.
  while (done < status.st_size) {
    const ssize_t got = read(fd.get(), buffer + done, status.st_size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return EIO;
    done += got;
  }
  *buflen = done;
  return 0;
}

int get_vekt_uid_and_gid(uint32_t* pUID, uint32_t* pGID) {
  std::string user;
  if (int err = ReadDaemonUser(&user)) return err;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> scratch;
  passwd record;
  passwd* found = nullptr;
  try {
    scratch.resize(size);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  // The record's strings live in `scratch`. An error comes back as the result, not through errno,
  // and an unknown name is 0 with `found` null.
  if (int err = getpwnam_r(user.c_str(), &record, scratch.data(), scratch.size(), &found)) {
    return err;
  }
  if (found == nullptr) return ENOENT;
  *pUID = found->pw_uid;
  *pGID = found->pw_gid;
  return 0;
}

}  // namespace vekt::fs
