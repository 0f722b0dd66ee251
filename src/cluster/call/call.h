// One request to a file server, described once for whichever driver runs it.
//
// An operation is a small struct that says what to send and what the answer changes:
//
//   struct UnlinkOp {
//     using Request = UnlinkRequest;
//     using Reply = UnlinkResponse;
//     static constexpr Access kAccess = Access::kUpdate;
//     static constexpr Proc kProc = VEKT_FS_PROC(UnlinkProc);
//
//     Fid parent;
//     std::string_view name;
//
//     Fid Target() const { return parent; }
//     void Fill(Request& request) const;
//     void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "UnlinkProc name %s", name); }
//     int Apply(int err, const Reply& reply, FileCaches& caches) const;
//   };
//
// Apply is optional, and its arguments after the reply are whatever the driver's caller passes on.
// Fill and Apply return void or an error. Apply runs after failures too, except that of Fill or of
// the credentials; it may take a CallResult in place of `err`, the reply as mutable, and the
// request as it was sent right after the reply.
//
// An operation may also have any of these:
//
//   Proc Procedure(const ServerFeatures&) const;  In place of kProc; asked afresh at each try.
//   CallUser User() const;                        Whom it is for; by default the thread's user.
//   SetattrMsg* Owner(Request&) const;            Also receives that user's uid and gid; given
//                                                 credentials without a group are then EINVAL.
//   CallOptions Options() const;
//   int Status(const Reply&) const;               By default reply.status().
//   bool EndsAt(int status) const;                A status that ends the request as it stands,
//                                                 without the reply policy.
//   void NoServer(int err) const;                 Traces that no server could be bound, `err` the
//                                                 container cache's code, in place of the driver.
//   void Slow(const CallTry&, int64_t millis) const;  Traces a try that reached the slow-request
//                                                 threshold, in place of the blocking driver.
//   static constexpr bool kCheckServerAlive;      False sends even to a server marked down, for
//                                                 the reply policy to judge; true by default.
//   static constexpr bool kRepeatable;            False for what a server carries out again
//                                                 each time it arrives (an increment, an append,
//                                                 a check-and-put): a try that may have reached
//                                                 the server and got no answer ends the call with
//                                                 its failure rather than being sent again.
//   bool EchoesSuccess(int status, const Reply&) const;  Whether `status`, the answer to a try
//                                                 after one that got none, is what a resend gets
//                                                 when that earlier try was carried out (ENOENT to
//                                                 a removal, EEXIST to a mkdir that finds a
//                                                 directory). The call then succeeds, before its
//                                                 Apply, with a log line. An exclusive create has
//                                                 none: its EEXIST may be another client's file.
//   int PrepareTry(const CallTry&, Request&, SendOptions&);   Bulk data; per-server changes. An
//                                                 error ends the call with it, the try unsent;
//                                                 it may return void. Never blocks when the
//                                                 asynchronous driver runs it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cluster/call/proc.h"
#include "cluster/call/reply_policy.h"
#include "cluster/call/server_features.h"
#include "cluster/fid.h"
#include "cluster/identity/client_identity.h"
#include "proto/security.pb.h"
#include "rpc/front/rpc_thr.h"
#include "trace/trace.h"
#include "vekt/export.h"

namespace vekt::fs {

enum class Access : uint8_t {
  kRead,    // Any live copy of the container will do.
  kUpdate,  // Its master.
  // Its master, unless the container turns out to be a snapshot's or a mirror's, which have none:
  // then any live copy, at once when no master is found, and from the try after a failed one on.
  kUpdateReadOnCopy,
};

// Whether a try with this access asks for the master.
constexpr bool IsUpdate(Access access) { return access != Access::kRead; }

// Whose credentials a request carries. What it points to must outlive TypedCall::Prepare.
struct CallUser {
  const char* name = nullptr;
  const CredentialsMsg* creds = nullptr;
  bool none = false;

  // Both mean the calling thread's user when given null.
  static CallUser Named(const char* name) { return {.name = name}; }
  static CallUser Given(const CredentialsMsg* creds) { return {.creds = creds}; }
  static CallUser None() { return {.none = true}; }
};

// The table that a request belongs to, for when a server refuses a request sent in the clear.
class RefreshableTable {
 public:
  virtual std::string_view TableName() const = 0;
  // Fetches and stores the table's attributes, so that the next try sees its wire security.
  virtual int RefreshAttributes(bool forceSoftMount) = 0;

 protected:
  ~RefreshableTable() = default;
};

struct CallOptions {
  // Give up as a soft mount would, trace failures quietly, and try a server that is marked down
  // once rather than not at all.
  bool forceSoftMount = false;
  RefreshableTable* table = nullptr;
  // A server of the container's record, counted in its order, that this request alone goes to;
  // -1 for the usual choice.
  int serverPosition = -1;
  // A transport ENOSYS ends the request at once (TryFacts::unsupportedIsFinal).
  bool unsupportedIsFinal = false;
};

// Where one try goes.
struct CallTry {
  RpcBinding* binding = nullptr;
  // Index in this client's server table. The binding's cookie is no substitute: every client of
  // the cluster in the process shares the binding, and numbers its servers in its own order.
  int serverId = 0;
  Proc proc = {};
  bool neverTimeOut = false;  // The server works on this process's memory meanwhile.
  bool isUpdate = false;      // Bound to the container's master, not to any copy.
};

// A try that the caller sent itself, on `attempt` with the call's request, and the RPC error it
// ended with; its reply, if any, is in the call. Either driver judges it as the call's first.
struct MadeTry {
  CallTry attempt;
  int err = 0;
};

// How a try ended, as the reply policy of either driver reads it.
inline TryFacts FactsOfTry(const CallTry& attempt, Access access, int err, int status,
                           MountMode mount, TryCounter counter, const RefreshableTable* table,
                           Driver driver) {
  return {.err = err,
          .status = status,
          .progId = attempt.proc.progId,
          .procId = attempt.proc.procId,
          .isUpdate = IsUpdate(access),
          .canRefreshTable = table != nullptr,
          .mount = mount,
          .counter = counter,
          .driver = driver};
}

class Call;

// Logs that a call's answer `status` was taken as the echo of its own success.
VEKT_EXPORT void NoteEchoOfSuccess(const Call& call, int status);

// How a call ended.
struct CallResult {
  int err = 0;
  // An earlier try got no answer and may have been carried out, so an EEXIST or ENOENT from this
  // one may be the echo of its own success.
  bool maybeRepeated = false;
  // No server could be bound, so the last try sent nothing; `err` is the container cache's code.
  bool nothingSent = false;

  operator int() const { return err; }  // NOLINT(google-explicit-constructor)
};

// The three uses of the trace line that identifies a request.
enum class TraceAs : uint8_t { kDebug, kError, kProfile };

// The body of an operation's Trace.
#define VEKT_CALL_TRACE(as, format, ...)                                                \
  do {                                                                                  \
    if ((as) == ::vekt::fs::TraceAs::kDebug) {                                          \
      VEKT_TRACE(Client, Debug, format __VA_OPT__(, ) __VA_ARGS__);                     \
    } else if ((as) == ::vekt::fs::TraceAs::kError) {                                   \
      VEKT_TRACE(Client, Err, format __VA_OPT__(, ) __VA_ARGS__);                       \
    } else {                                                                            \
      VEKT_TRACE(ClntProfileRpc, Debug, "Profile: " format __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                   \
  } while (false)

namespace call_internal {
struct ApplyProbe {
  void Apply();
};
template <typename Op>
struct ApplyMix : Op, ApplyProbe {};
}  // namespace call_internal

// Whether `Op` has a member named Apply of any form (a function, overloads, a template, or one it
// inherits): `ApplyMix<Op>::Apply` is then ambiguous.
template <typename Op>
concept NamesApply = !requires {
  &call_internal::ApplyMix<Op>::Apply;
};

// A request and its reply as a driver sees them, without their types. One thread at a time.
class Call {
 public:
  virtual Fid Target() const = 0;
  virtual Access access() const = 0;
  virtual CallOptions Options() const = 0;
  virtual Proc Procedure(const ServerFeatures& features) const = 0;
  // Readies the request for one try, and forgets the reply to the one before. An error ends the
  // call with it as the final result, and the try is not sent.
  virtual int PrepareTry(const CallTry& attempt, SendOptions& send) = 0;
  virtual const RpcThr::Message& RequestMessage() const = 0;
  virtual RpcThr::Message& ReplyMessage() = 0;
  virtual int Status() const = 0;
  virtual void Trace(TraceAs as) const = 0;
  virtual bool EndsAt(int /*status*/) const { return false; }
  virtual bool checksServerAlive() const { return true; }
  virtual bool repeatable() const { return true; }
  // Whether the operation traced a bind that found no server itself.
  virtual bool TraceNoServer(int /*err*/) const { return false; }
  // Whether the operation traced a slow try itself.
  virtual bool TraceSlow(const CallTry& /*attempt*/, int64_t /*millis*/) const { return false; }

 protected:
  ~Call() = default;
};

// An operation with its two messages. It lives on a blocking caller's stack or in an asynchronous
// one's work area: Prepare it, have a driver send it (again for every page, if it has pages), then
// Finish it.
template <typename Op>
class TypedCall final : public Call {
 public:
  explicit TypedCall(Op operation) : op(std::move(operation)) {}

  // Fills the request and its credentials, so it runs on the thread that acts for the user.
  [[nodiscard]] int Prepare(ClientIdentity& identity) {
    if (const int err = ResultOr(0, [&] { return op.Fill(request); })) return err;
    CallUser user;
    if constexpr (requires { op.User(); }) user = op.User();
    if constexpr (requires { request.mutable_creds(); }) {
      if (user.none) return 0;
      SetattrMsg* owner = nullptr;
      if constexpr (requires { op.Owner(request); }) owner = op.Owner(request);
      if (user.creds == nullptr) {
        return identity.AddCredentials(request.mutable_creds(), user.name, owner);
      }
      // A new object's group is the first of the given ones.
      if (owner != nullptr && user.creds->gids().empty()) return EINVAL;
      ClientIdentity::CopyCredentials(*user.creds, request.mutable_creds(), owner);
      return 0;
    } else {
      static_assert(
          requires { op.User(); }, "a request without `creds` needs CallUser::None()");
      return 0;
    }
  }

  // Runs the operation's Apply, if it has one, and returns the operation's result.
  template <typename... Context>
  [[nodiscard]] int Finish(CallResult result, Context&... context) {
    if constexpr (requires { op.EchoesSuccess(result.err, reply); }) {
      if (result.maybeRepeated && result.err != 0 && op.EchoesSuccess(result.err, reply)) {
        NoteEchoOfSuccess(*this, result.err);
        result.err = 0;
      }
    }
    if constexpr (requires { op.Apply(result, reply, request, context...); }) {
      return ResultOr(result.err, [&] { return op.Apply(result, reply, request, context...); });
    } else if constexpr (
        sizeof...(Context) > 0 || requires { &Op::Apply; } ||
        requires { op.Apply(result, reply); }) {
      return ResultOr(result.err, [&] { return op.Apply(result, reply, context...); });
    } else {
      // An Apply that none of the forms above reaches would never run, and its reply would be
      // dropped without a word.
      static_assert(!NamesApply<Op>, "the operation's Apply is not called: check its arguments");
      return result.err;
    }
  }

  Fid Target() const override { return op.Target(); }
  Access access() const override { return op.kAccess; }
  const RpcThr::Message& RequestMessage() const override { return request; }
  RpcThr::Message& ReplyMessage() override { return reply; }
  void Trace(TraceAs as) const override { op.Trace(as); }

  CallOptions Options() const override {
    if constexpr (requires { op.Options(); }) {
      return op.Options();
    } else {
      return {};
    }
  }

  Proc Procedure([[maybe_unused]] const ServerFeatures& features) const override {
    if constexpr (requires { op.Procedure(features); }) {
      return op.Procedure(features);
    } else {
      return Op::kProc;
    }
  }

  int PrepareTry([[maybe_unused]] const CallTry& attempt,
                 [[maybe_unused]] SendOptions& send) override {
    reply.Clear();
    if constexpr (requires { op.PrepareTry(attempt, request, send); }) {
      return ResultOr(0, [&] { return op.PrepareTry(attempt, request, send); });
    } else {
      return 0;
    }
  }

  bool EndsAt(int status) const override {
    if constexpr (requires { op.EndsAt(status); }) {
      return op.EndsAt(status);
    } else {
      return false;
    }
  }

  bool TraceNoServer([[maybe_unused]] int err) const override {
    if constexpr (requires { op.NoServer(err); }) {
      op.NoServer(err);
      return true;
    } else {
      return false;
    }
  }

  bool TraceSlow([[maybe_unused]] const CallTry& attempt,
                 [[maybe_unused]] int64_t millis) const override {
    if constexpr (requires { op.Slow(attempt, millis); }) {
      op.Slow(attempt, millis);
      return true;
    } else {
      return false;
    }
  }

  bool checksServerAlive() const override {
    if constexpr (requires { Op::kCheckServerAlive; }) {
      return Op::kCheckServerAlive;
    } else {
      return true;
    }
  }

  bool repeatable() const override {
    if constexpr (requires { Op::kRepeatable; }) {
      return Op::kRepeatable;
    } else {
      return true;
    }
  }

  int Status() const override {
    if constexpr (requires { op.Status(reply); }) {
      return op.Status(reply);
    } else {
      return reply.status();
    }
  }

  Op op;
  typename Op::Request request;
  typename Op::Reply reply;  // Of the last try; stays readable after a failure.

 private:
  // What `step` returns, or `otherwise` if it returns nothing.
  template <typename Step>
  static int ResultOr(int otherwise, Step step) {
    if constexpr (std::is_void_v<decltype(step())>) {
      step();
      return otherwise;
    } else {
      return step();
    }
  }
};

}  // namespace vekt::fs
