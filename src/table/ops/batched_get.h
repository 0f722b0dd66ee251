// The batched get on values that its caller has already borrowed from the requests: the shared
// core of apiCommonGet and of the multi-tablet get's fall-back. Same thread rules as gets.h.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "table/request/api_common.h"

namespace vekt::fs {

struct OpTable;

// What one request hands out for a get, given back once with Release.
struct BorrowedGet {
  ApiCommonGet* get = nullptr;
  StringRef* key = nullptr;
  FilterMsg* filter = nullptr;
  ApiCommonRowConstraint* rc = nullptr;

  void Release() const {
    get->releaseRowConstraint(rc);
    get->releaseFilterMsg(filter);
    get->releaseKey(key);
  }
};

// apiCommonGet, taking request `nr`'s values from `borrow(nr)` and telling `encoded` once they are
// no longer needed. Requests after one whose tablet cannot be found are not borrowed.
[[nodiscard]] int BatchedGet(const std::vector<ApiCommonGet*>& vektGets, bool shouldFlush,
                             OpTable& table, Arena* userArena, bool isChangelog,
                             const std::function<BorrowedGet(size_t)>& borrow,
                             const std::function<void(const BorrowedGet&)>& encoded);

}  // namespace vekt::fs
