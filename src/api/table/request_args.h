// What the request functions of the C table API share: their table of argument checks, the
// caller's bytes in messages, the compilation of filter texts and the send's first checks.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "trace/trace.h"

namespace vekt::fs {
class FilterSerializer;
class VektCGet;
}  // namespace vekt::fs

namespace vekt::db {

// One argument check: refused when `failed`, with a fixed message.
struct ArgCheck {
  bool failed;
  const char* message;
};

// Traces `message` at ERROR and is EINVAL: the refusal, kept out of the callers' passing path.
[[gnu::cold, gnu::noinline]] int32_t Refuse(const char* message);

// The first failing check, traced at ERROR, gives EINVAL; 0 when all pass. The checks are plain
// tests of the arguments, so all of them are evaluated. Inlined and unrolled, a list written at
// the call leaves only its tests on the passing path.
[[gnu::always_inline]] inline int32_t FirstRefusal(std::initializer_list<ArgCheck> checks) {
#pragma GCC unroll 16
  for (const ArgCheck& check : checks) {
    if (check.failed) [[unlikely]] {
      return Refuse(check.message);
    }
  }
  return 0;
}

// Whether the caller's `len` bytes hold a zero byte. A family name is a terminated text to the
// table service, which would cut such a name short and use another family.
inline bool HoldsNul(const void* bytes, size_t len) {
  return bytes != nullptr && memchr(bytes, 0, len) != nullptr;
}

// Exactly the caller's `len` bytes for a message, which need no terminator; "(nil)" for none.
inline std::string_view Named(const void* bytes, size_t len) {
  return bytes != nullptr ? std::string_view(static_cast<const char*>(bytes), len) : "(nil)";
}

// The compiled expression, or null for a NULL or negative-length text and for one that does not
// compile. The text is borrowed by what is returned.
std::unique_ptr<fs::FilterSerializer> CompileFilter(const uint8_t* filter, int32_t filterLen);

// What every send checks before its handle does: a NULL callback is 22 with no call; a NULL
// client or handle, or one that is not live (`live` and `liveClient` are the objects behind them,
// null for none), is called back with 22 and the caller's values, on this thread, and is 0.
// Nothing when the send goes on, else what it returns. `kind` names the handle in the messages.
template <typename Callback>
std::optional<int32_t> RefusedSend(Callback cb, void* client, const void* liveClient, void* handle,
                                   const void* live, const char* kind, void* userContext) {
  if (cb == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "callback is NULL");
    return EINVAL;
  }
  if (client == nullptr || liveClient == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "client handle is %s", client == nullptr ? "NULL" : "invalid");
    cb(EINVAL, client, handle, nullptr, userContext);
    return 0;
  }
  if (handle == nullptr || live == nullptr) {
    VEKT_TRACE(LibHdfsApi, Err, "%s handle is %s", kind, handle == nullptr ? "NULL" : "invalid");
    cb(EINVAL, client, handle, nullptr, userContext);
    return 0;
  }
  return std::nullopt;
}

// The filter of a get or of one row of a multi-row get: a text that does not compile, and a
// negative length, leave it with none, after the trace. 0 or EINVAL.
int32_t SetGetFilter(fs::VektCGet& get, const uint8_t* filter, int32_t filterLen);

}  // namespace vekt::db
