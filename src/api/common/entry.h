// The guard around the body of an exported function. Any thread.
//
//   constexpr Entry kEntry = {Module::LibHdfsApi};
//
//   int hdfsSomething(hdfsFS fs, const char* text) {
//     return kEntry.WithClient(fs, [&](VekClient* client) -> int {
//       if (text == nullptr) return VEKT_REFUSE(kEntry, "NULL text");
//       return ZeroOrFail(client->Something(text));
//     });
//   }
#pragma once

#include <cerrno>
#include <concepts>
#include <type_traits>

#include "api/common/handles.h"
#include "trace/trace.h"

// Traces a bad argument in the entry's module, and is Fail(EINVAL).
#define VEKT_REFUSE(entry, ...)                                              \
  [&] {                                                                      \
    VEKT_TRACE_AT((entry).module, ::vekt::fs::TraceLevel::Err, __VA_ARGS__); \
    return ::vekt::fs::Fail(EINVAL);                                         \
  }()

namespace vekt::fs {

// Becomes -1 or null, whichever the function returns. errno already holds the reason.
struct Failed {
  template <std::signed_integral T>
  constexpr operator T() const {  // NOLINT(google-explicit-constructor)
    return -1;
  }
  template <typename T>
  constexpr operator T*() const {  // NOLINT(google-explicit-constructor)
    return nullptr;
  }
};

inline Failed Fail(int err) {
  errno = err;
  return {};
}

// From the library's convention to the usual one of C.
inline int ZeroOrFail(int err) { return err == 0 ? 0 : Fail(err); }

// Returns `err`, after storing it in errno if it is a failure.
inline int AlsoInErrno(int err) {
  if (err != 0) errno = err;
  return err;
}

// For a function that promises to leave errno alone, whatever the system calls below it do.
class KeepErrno {
 public:
  KeepErrno() = default;
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;
  ~KeepErrno() { errno = saved_; }

 private:
  const int saved_ = errno;
};

// What a function returns when the guard fails it. Either way errno holds the reason.
enum class Convention {
  kMinusOne,     // -1, null, or nothing.
  kErrorNumber,  // The positive error number.
};

// What a family of exported functions has in common.
struct Entry {
  Module::Id module;
  Convention convention = Convention::kMinusOne;
  // A handle without a client is traced as "Invalid VekClient object" and is EBADF, not EINVAL.
  bool badHandleIsEbadf = false;

  // Returns body(). An exception becomes ENOMEM or EIO.
  template <typename Body>
  auto Run(Body body) const -> decltype(body()) {
    try {
      return body();
    } catch (...) {
      return Failure<decltype(body())>(ErrorOfCurrentException());
    }
  }

  // Returns body(VekClient*), which runs as the handle's user.
  template <typename Body>
  auto WithClient(hdfsFS fs, Body body) const -> std::invoke_result_t<Body, VekClient*> {
    VekClient* const client = GetVekClntFromFS(fs);
    if (client == nullptr) [[unlikely]] {
      return Failure<std::invoke_result_t<Body, VekClient*>>(ErrorOfBadHandle());
    }
    return Run([&] { return body(client); });
  }

  // Returns body(InodePlus&), which runs as the handle's user.
  template <typename Body>
  auto WithStream(hdfsFS fs, hdfsFile file, Body body) const {
    using Result = std::invoke_result_t<Body, InodePlus&>;
    return WithClient(fs, [&](VekClient*) -> Result {
      return IsOpen(file) ? body(*file->file) : Failure<Result>(EINVAL);
    });
  }

  // If not, traces "Invalid file object" and sets errno to EINVAL.
  bool IsOpen(hdfsFile file) const {
    if (file != nullptr && file->file != nullptr) [[likely]]
      return true;
    VEKT_REFUSE(*this, "Invalid file object");
    return false;
  }

  // The result that reports `err`.
  template <typename Result>
  Result Failure(int err) const {
    errno = err;
    if constexpr (std::is_same_v<Result, int>) {
      return convention == Convention::kErrorNumber ? err : -1;
    } else if constexpr (std::is_signed_v<Result> || std::is_pointer_v<Result>) {
      return Failed{};
    } else {
      return Result();
    }
  }

 private:
  // Lets the unwinding of a cancelled thread go on.
  int ErrorOfCurrentException() const;
  int ErrorOfBadHandle() const;
};

}  // namespace vekt::fs
