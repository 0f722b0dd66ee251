#include "login/token_login.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.h"
#include "login/cluster_list_reader.h"
#include "login/https_post.h"
#include "security/crypto/base64.h"

namespace {

constexpr char kDefaultTicketPath[] = "/tmp/vektticket_0";
constexpr char kDefaultAccessTokenPath[] = "/tmp/vektToken";
constexpr int kLoginPort = 7443;  // ZIVU's HTTPS port; the clusters' options are not consulted.
constexpr size_t kMaxTokenSize = 1 << 20;

// Serialises the logins of the process, from the second look at the ticket file to its rename.
std::mutex getTicketMutex;

unsigned long ThreadId() { return static_cast<unsigned long>(gettid()); }

// A token file's lines, joined without their line ends; empty when it cannot be read.
std::string ReadToken(const char* path) {
  std::string text;
  if (vekt::fs::ReadSmallFile(path, &text, kMaxTokenSize) != 0) return {};
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

// When the ticket file was last written; nothing for a missing one. An error yields -1.
int ModificationTime(const char* path, std::optional<timespec>* time) {
  struct stat status;
  if (stat(path, &status) == 0) {
    *time = status.st_mtim;
  } else if (errno == ENOENT) {
    time->reset();
  } else {
    fprintf(stderr, "unable to stat %s errno %d\n", path, errno);
    return -1;
  }
  return 0;
}

bool SameTime(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

std::string Url(const char* ip, int port) {
  const bool ipv6 = strchr(ip, ':') != nullptr;
  return std::string("https://") + (ipv6 ? "[" : "") + ip + (ipv6 ? "]" : "") + ":" +
         std::to_string(port) + "/login/token";
}

std::string EncodeRequest(const vekt::fs::GetJwtTicketRequest& request) {
  const std::string bytes = request.SerializeAsString();
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  size_t length = 0;
  Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text.data(),
               &length);
  text.resize(length);
  return text;
}

// False for a body that is not base64 or not the message.
bool DecodeAnswer(const std::string& body, vekt::fs::GetJwtTicketResponse* response) {
  size_t length = 0;
  std::string bytes;
  if (Base64Decode(body.c_str(), body.size(), nullptr, &length) == 0) {
    bytes.resize(length + 1);
    if (Base64Decode(body.c_str(), body.size(), reinterpret_cast<unsigned char*>(bytes.data()),
                     &length) != 0) {
      length = 0;
    }
  }
  bytes.resize(length);
  if (length != 0 && response->ParseFromString(bytes)) return true;
  fprintf(stderr, "Failed to parse response size recived %zu\n", length);
  return false;
}

}  // namespace

int getTicketFromToken(const char* userName, const char* accessTokenPath, const char* ticketPath) {
  return getTicketFromToken(userName, accessTokenPath, ticketPath, false, nullptr, nullptr, nullptr,
                            nullptr);
}

int getTicketFromToken(const char* userName, const char* accessTokenPath, const char* ticketPath,
                       bool verbose) {
  return getTicketFromToken(userName, accessTokenPath, ticketPath, verbose, nullptr, nullptr,
                            nullptr, nullptr);
}

int getTicketFromToken(const char* userName, const char* accessTokenPath, const char* ticketPath,
                       bool verbose, const char* clusterConfPath, const char* trustStorePath,
                       const char* refreshTokenPath, const char* /*cluster*/) {
  if (ticketPath == nullptr) ticketPath = kDefaultTicketPath;
  const std::string tempTicketPath = std::string(ticketPath) + "." + std::to_string(getpid());
  if (access(ticketPath, F_OK) == 0 && access(ticketPath, R_OK | W_OK) != 0) {
    fprintf(stderr, "%s invalid permissions errno %d\n", ticketPath, errno);
    return -1;
  }
  if (accessTokenPath == nullptr) accessTokenPath = kDefaultAccessTokenPath;
  if (access(accessTokenPath, R_OK | W_OK) != 0) {
    fprintf(stderr, "%s unable to write to %s errno %d\n", GetLogTime(), accessTokenPath, errno);
    return -1;
  }
  if (!verbose && getenv("VEKT_SSO_LIB_DEBUG") != nullptr) verbose = true;
  if (refreshTokenPath != nullptr && access(refreshTokenPath, R_OK) != 0) {
    fprintf(stderr, "%s unable to read refreshToken %s \n", GetLogTime(), refreshTokenPath);
    refreshTokenPath = nullptr;
  }

  std::optional<timespec> before;
  if (ModificationTime(ticketPath, &before) != 0) return -1;
  const std::lock_guard lock(getTicketMutex);
  std::optional<timespec> now;
  if (ModificationTime(ticketPath, &now) != 0) return -1;
  // Someone else logged in while this caller waited.
  if (now && !SameTime(before, now)) return 0;

  int numTickets = 0;
  ClusterConfParser clusters(clusterConfPath);
  while (const ClusterConfEntry* entry = clusters.GetNextEntry()) {
    const auto answered = [&] {
      for (const ZIVUHost& host : entry->GetZIVUHosts()) {
        for (const vekt::fs::IpAddr& ip : host.GetIPs()) {
          const std::string address = ip.toString();
          if (SendRequestInternal(address.c_str(), kLoginPort, userName, entry->GetClusterName(),
                                  tempTicketPath.c_str(), verbose, trustStorePath, numTickets != 0,
                                  accessTokenPath, refreshTokenPath) == 0) {
            return true;
          }
        }
      }
      return false;
    };
    if (answered()) ++numTickets;
  }
  if (numTickets == 0) {
    unlink(tempTicketPath.c_str());
    return -1;
  }
  if (rename(tempTicketPath.c_str(), ticketPath) != 0) {
    const int err = errno;
    fprintf(stderr, "%s unable to write to %s from %s errno %d numTickets %d tid %lu\n",
            GetLogTime(), ticketPath, tempTicketPath.c_str(), err, numTickets, ThreadId());
    unlink(tempTicketPath.c_str());
    return -1;
  }
  return 0;
}

int SendRequestInternal(const char* ip, int port, const char* userName, const char* clusterName,
                        const char* ticketPath, bool verbose, const char* trustStorePath,
                        bool appendTicket, const char* accessTokenPath,
                        const char* refreshTokenPath) {
  vekt::fs::GetJwtTicketRequest request;
  request.set_authtoken(ReadToken(accessTokenPath));
  if (refreshTokenPath != nullptr) request.set_refreshtoken(ReadToken(refreshTokenPath));
  if (userName != nullptr) request.set_username(userName);
  const std::string body = EncodeRequest(request);

  std::string answer;
  const int err = vekt::fs::PostOverHttps(
      {.url = Url(ip, port),
       .body = body,
       .trustStore = trustStorePath != nullptr ? std::string(trustStorePath)
                                               : vekt::fs::VektHomePath("/conf/ssl_truststore.pem"),
       .verbose = verbose},
      &answer);
  if (err != 0) {
    fprintf(stderr, "HTTP(s) Request failed with ZIVU %s", curl_easy_strerror(CURLcode(err)));
    return err;
  }

  vekt::fs::GetJwtTicketResponse response;
  if (!DecodeAnswer(answer, &response)) return -1;
  if (response.status() != 0) {
    fprintf(stderr, "Error : %s code : %d\n", response.error().c_str(), response.status());
    return response.status();
  }
  const int ticketStatus = WriteTicket(response, clusterName, ticketPath, appendTicket);
  const int tokenStatus = UpdateTokens(response, accessTokenPath, refreshTokenPath);
  fprintf(stderr, "%s updateticket status %d updateToken status %d from %s %s tid %lu\n",
          GetLogTime(), ticketStatus, tokenStatus, clusterName, ip, ThreadId());
  return ticketStatus;
}

const char* GetLogTime() {
  thread_local char text[1024];
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  const size_t length = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + length, sizeof(text) - length, ",%03d", static_cast<int>(now.tv_usec / 1000));
  return text;
}

void Base64Encode(const unsigned char* input, size_t length, char* output, size_t* outputLength) {
  if (output == nullptr) return;
  uint32_t written = 4 * ((static_cast<uint32_t>(length) + 2) / 3);
  if (length > UINT32_MAX / 2 || vekt::fs::encodeBase64(input, length, output, &written) != 0) {
    written = 0;
  }
  output[written] = '\0';
  *outputLength = written;
}

int Base64Decode(const char* text, size_t length, unsigned char* output, size_t* outputLength) {
  if (length % 4 != 0 || length > UINT32_MAX) return EINVAL;
  size_t decoded = length / 4 * 3;
  for (size_t i = length - std::min<size_t>(length, 2); i < length; ++i) decoded -= text[i] == '=';
  if (output == nullptr) {
    *outputLength = decoded;
    return 0;
  }
  uint32_t written = static_cast<uint32_t>(decoded);
  if (vekt::fs::decodeBase64(text, length, output, &written) != 0 || written != decoded) {
    return EINVAL;
  }
  output[written] = '\0';
  *outputLength = written;
  return 0;
}
