// One HTTPS POST over libcurl, for the token login.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vekt::fs {

struct HttpsPost {
  std::string url;
  std::string_view body;
  std::string trustStore;  // PEM. The peer must chain to it and be named by the URL's host.
  bool verbose = false;    // libcurl traces the exchange on standard error.
};

// A node that accepts a connection and never answers is given up after these, measured on the
// library's clock. libcurl is also told them, in case that clock stands still.
inline constexpr std::chrono::seconds kLoginConnectTimeout{10};
inline constexpr std::chrono::seconds kLoginTimeout{30};

// The answer's body is refused beyond this.
inline constexpr size_t kMaxLoginAnswer = 1 << 20;

// Returns a CURLcode: 0 with the body of a 2xx or 3xx answer, or why the exchange failed. Never
// uses a proxy or a protocol other than HTTPS. Blocks.
[[nodiscard]] int PostOverHttps(const HttpsPost& post, std::string* answer);

}  // namespace vekt::fs
