// The files of the token login: the tokens it reads, the ticket lines and the token it writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/new_fd.h"
#include "base/unique_fd.h"
#include "login/token_login.h"

namespace {

// Whether `fd` is a file that WriteTicket made: ours alone, and reachable by one name.
bool IsPrivateFile(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
         status.st_nlink == 1 && (status.st_mode & 077) == 0;
}

// The name may be predictable, so what is there may be planted: a new file replaces it, and is
// made afresh so that nothing written goes through a link or to someone else's file.
vekt::fs::UniqueFd OpenTicketFile(const char* path, bool append) {
  if (append) {
    vekt::fs::UniqueFd fd(vekt::fs::OpenAboveStdio(path, O_WRONLY | O_APPEND | O_NOFOLLOW));
    if (fd && !IsPrivateFile(fd.get())) fd.reset();
    return fd;
  }
  if (unlink(path) != 0 && errno != ENOENT) return {};
  return vekt::fs::UniqueFd(
      vekt::fs::OpenAboveStdio(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR));
}

// A ticket must come back from the file as the second word of its cluster's line. A blank, a line
// end or a NUL in it would let one cluster's node write a line for another, or spoil the file.
bool IsOneWord(const std::string& ticket) {
  return !ticket.empty() && ticket.find_first_of(std::string_view(" \t\n\0", 4)) == ticket.npos;
}

}  // namespace

int WriteTicket(vekt::fs::GetJwtTicketResponse response, const char* clusterName,
                const char* ticketPath, bool appendTicket) {
  if (!response.has_vektticket() || !IsOneWord(response.vektticket()) || ticketPath == nullptr ||
      clusterName == nullptr) {
    return -1;
  }
  vekt::fs::UniqueFd fd = OpenTicketFile(ticketPath, appendTicket);
  if (!fd) return -1;
  const std::string line = std::string(clusterName) + " " + response.vektticket() + "\n";
  if (vekt::fs::WriteAll(fd.get(), line) != 0 || fsync(fd.get()) != 0 || close(fd.release()) != 0) {
    unlink(ticketPath);  // A part of a line must never be installed.
    return -1;
  }
  return 0;
}

int UpdateTokens(vekt::fs::GetJwtTicketResponse response, const char* accessTokenPath,
                 const char* /*refreshTokenPath*/) {
  if (!response.has_accesstoken() || accessTokenPath == nullptr) return -1;
  const int err = vekt::fs::ReplaceFile(accessTokenPath, response.accesstoken() + "\n", 0600);
  if (err != 0) errno = err;
  return err == 0 ? 0 : -1;
}
