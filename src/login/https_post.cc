#include "login/https_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>

#include "base/clock.h"

namespace vekt::fs {
namespace {

struct Transfer {
  std::string* answer;
  uint64_t deadlineMillis;
};

size_t WriteMemoryCallback(char* data, size_t size, size_t count, void* arg) {
  auto* transfer = static_cast<Transfer*>(arg);
  const size_t bytes = size * count;
  if (bytes > kMaxLoginAnswer - std::min(kMaxLoginAnswer, transfer->answer->size())) return 0;
  try {
    transfer->answer->append(data, bytes);
  } catch (const std::bad_alloc&) {
    printf("not enough memory (realloc returned NULL)\n");
    return 0;
  }
  return bytes;
}

// libcurl calls this at least once a second, also while it waits for the peer.
int Progress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return MonotonicMillis() >= static_cast<Transfer*>(arg)->deadlineMillis ? 1 : 0;
}

// Once for the process, and never undone, since the host may use libcurl too.
CURLcode InitCurl() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_ALL);
  return result;
}

}  // namespace

int PostOverHttps(const HttpsPost& post, std::string* answer) {
  if (const CURLcode err = InitCurl()) return err;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return CURLE_FAILED_INIT;

  answer->clear();
  Transfer transfer{answer, MonotonicMillis() + std::chrono::milliseconds(kLoginTimeout).count()};
  curl_easy_setopt(curl, CURLOPT_URL, post.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(curl, CURLOPT_CAINFO, post.trustStore.c_str());
  // Only the trust store vouches for a node: not the system's authorities, which libcurl would
  // otherwise also consult.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // The host's signals are its own.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kLoginConnectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kLoginTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  if (post.verbose) curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");

  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) answer->clear();
  return result;
}

}  // namespace vekt::fs
