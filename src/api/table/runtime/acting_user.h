// Acting as a connection's user for one scope: the thread gets its own user back at the end,
// whether or not the connection's could be set. What every run and send of an operation does, so
// that no caller's thread and no pool thread keeps a connection's user afterwards.
#pragma once

#include "api/table/runtime/connection.h"
#include "cluster/identity/thread_user.h"

namespace vekt::db {

class [[nodiscard]] ActingUser {
 public:
  // `through`: the client of another cluster whose table the scope works on, if any.
  explicit ActingUser(const VektDBConnectionHandle& conn, fs::VekClient* through = nullptr)
      : err_(conn.SetThreadUser(through)) {}
  ActingUser(const ActingUser&) = delete;
  ActingUser& operator=(const ActingUser&) = delete;

  // 0, or -13 when the process may not act for the connection's user.
  int err() const { return err_; }

 private:
  fs::ScopedUser saved_;  // Before err_: it saves the thread's user before it changes.
  const int err_;
};

}  // namespace vekt::db
