// How a procedure is served: a function from request to reply, and a line in its program's table.
//
//   void Readlink(Call& call, const ReadlinkRequest& request, ReadlinkResponse& reply) {
//     const Inode link = call.Target(request.node());
//     Require(link.attr().type() == FTSymlink, EINVAL);
//     reply.set_symname(link.target());
//   }
//   ...
//   program.Add(ReadlinkProc, Access::kRead, Readlink);
//
// The function runs in one transaction, and knows nothing of sockets or faults. Parsing, the
// caller's identity and the reply's status are seen to here.
#pragma once

#include <google/protobuf/arena.h>
#include <google/protobuf/message_lite.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "minicluster/model/inodes.h"

namespace vekt::fs::minicluster {

// A call that would wait for an update of the store, set aside by a server that serves it again
// later rather than hold a thread in it. Kept with the call from its first try to its answer.
struct Parking {
  // When its time is up: from its first try, as for a call that waits.
  std::optional<std::chrono::steady_clock::time_point> until;
  uint32_t seen = 0;    // The store's count of changes that its last try began from.
  bool parked = false;  // Its last try was set aside, with no reply made.
};

// A request as it arrived.
struct Invocation {
  int program = 0;
  int procedure = 0;
  std::string_view node;  // Empty for the operator, who is the superuser and reaches everything.
  std::string_view request;
  std::string_view data;
  const Ticket* ticket = nullptr;  // In a secure cluster.
  // Whether the caller still waits for the answer; none: it does. Asked as an update is about to
  // commit, with every other update of the cluster held off.
  std::function<bool()> callerWaits;
  // Where a call that would wait is set aside instead of waiting; none: it waits.
  Parking* parking = nullptr;
  // A view of the store that the caller began after the call came, for a reading procedure's
  // first try, in place of a transaction of its own: several gets served together share one. It
  // stays the caller's, who ends it once they are served; anything run after its commit runs then.
  // None: each try begins its own.
  Txn* view = nullptr;
};

struct Result {
  std::string reply;
  std::string data;
};

struct Call {
  // Refuses what this node cannot do: with ENODEV if it does not hold the container, and an update
  // with ESRCH if it is not the master or the container has none, or with EROFS if the container
  // is a snapshot's.
  ContainerRecord Container(uint32_t cid) const;
  // The same checks, without a copy of the record.
  std::shared_ptr<const ContainerRecord> SharedContainer(uint32_t cid) const;
  // The object that the request is addressed to.
  Inode Target(const FidMsg& fid) const;

  const Invocation& invocation;
  Txn& txn;
  Access access;
  // The request's own credentials where they stand as they came, or what was made for the call.
  const CredentialsMsg& caller;
  std::string& replyData;
  // Set by a handler whose reply has nothing in it yet: how long the call may wait, from the first
  // time it asks, for an update of the store that gives it something. It is served again after
  // each update; when the time is up, its last reply goes as it is. On a worker it waits there; a
  // call given a Parking is set aside, to be served again.
  std::chrono::milliseconds hold{0};
};

class Program {
 public:
  struct Procedure {
    std::function<void(Store&, const Invocation&, Result&)> serve;
    std::function<CredentialsMsg(const Invocation&)> caller;
    std::function<std::string(int status)> refusal;  // A reply with nothing but this status.
  };

  // `admit` runs ahead of every procedure, and may refuse.
  explicit Program(void (*admit)(const Call&)) : admit_(admit) {}

  template <typename Request, typename Reply>
  void Add(int number, Access access, void (*handler)(Call&, const Request&, Reply&));

  // A procedure whose `stage` runs first, outside any transaction and so beside the stages of
  // other calls: for work on the request and its bytes that needs no view of the store. The
  // handler gets what it returns. A staged value with a member `Write(const Reply&, std::string&)`
  // writes the reply's bytes in place of its generic serialisation, for a handler that keeps part
  // of the reply outside the message; it writes refusals too, and must give the same bytes as the
  // message with that part in it.
  template <typename Request, typename Staged>
  using Stage = std::function<Staged(Store&, const Invocation&, const Request&)>;
  template <typename Request, typename Reply, typename Staged>
  using Handler = std::function<void(Call&, const Request&, Reply&, Staged&)>;
  template <typename Request, typename Reply, typename Staged>
  void Add(int number, Access access, Stage<Request, Staged> stage,
           Handler<Request, Reply, Staged> handler);

  const Procedure* Find(int number) const;

 private:
  // Whom to take the caller for, who says that it is `claimed`: `claimed` itself where it stands
  // unchanged, else `made`, which then holds the caller. Copies nothing for the request's own.
  static const CredentialsMsg& Identify(const Invocation& invocation, const CredentialsMsg* claimed,
                                        CredentialsMsg& made);

  template <typename Request>
  static const CredentialsMsg& CallerOf(const Invocation& invocation, const Request& request,
                                        CredentialsMsg& made) {
    if constexpr (requires { request.creds(); }) {
      return Identify(invocation, &request.creds(), made);
    }
    return Identify(invocation, nullptr, made);
  }

  template <typename Request>
  static bool Parse(const Invocation& invocation, Request& request) {
    return request.ParseFromArray(invocation.request.data(),
                                  static_cast<int>(invocation.request.size()));
  }

  // How often a read that later writes overtake begins again.
  static constexpr int kMaxAttempts = 100;

  void (*admit_)(const Call&);
  std::map<int, Procedure> procedures_;
};

// Null if the cluster has no such procedure.
const Program::Procedure* FindProcedure(int program, int procedure);

template <typename Request, typename Reply>
void Program::Add(int number, Access access, void (*handler)(Call&, const Request&, Reply&)) {
  struct Nothing {};
  Add<Request, Reply, Nothing>(
      number, access, [](Store&, const Invocation&, const Request&) { return Nothing(); },
      [handler](Call& call, const Request& request, Reply& reply, Nothing&) {
        handler(call, request, reply);
      });
}

template <typename Request, typename Reply, typename Staged>
void Program::Add(int number, Access access, Stage<Request, Staged> stage,
                  Handler<Request, Reply, Staged> handler) {
  Procedure& procedure = procedures_[number];
  procedure.serve = [=, admit = admit_](Store& store, const Invocation& invocation,
                                        Result& result) {
    // A request of many rows and its reply are many small messages: they live on one arena,
    // which starts on the stack.
    alignas(std::max_align_t) char initial[16 << 10];
    google::protobuf::ArenaOptions options;
    options.initial_block = initial;
    options.initial_block_size = sizeof(initial);
    options.max_block_size = 256 << 10;
    google::protobuf::Arena arena(options);
    // A request may also be a reader of its own, which parses from the bytes as a message does.
    // A message is made as the arena's own, so that its fields live there too: made as any other
    // object, each of its strings and parts would come from the heap.
    Request& request = [&]() -> Request& {
      if constexpr (std::is_base_of_v<google::protobuf::MessageLite, Request>) {
        return *google::protobuf::Arena::CreateMessage<Request>(&arena);
      } else {
        return *google::protobuf::Arena::Create<Request>(&arena);
      }
    }();
    Reply& reply = *google::protobuf::Arena::CreateMessage<Reply>(&arena);
    // It outlives the transaction, so that what it holds is let go only after the commit.
    std::optional<Staged> staged;
    if (invocation.parking != nullptr) invocation.parking->parked = false;
    try {
      Require(Parse(invocation, request), EINVAL);
      staged.emplace(stage(store, invocation, request));
      // The objects whose blocks writes replaced under an earlier attempt, held still for later
      // ones, so that a long read beside busy writers ends.
      std::vector<BlockFiles::Object> held;
      std::optional<std::chrono::steady_clock::time_point> holdUntil;
      CredentialsMsg made;  // The caller, where the request's credentials do not stand as they are.
      // A try after the first, overtaken or held, reads a later view than the caller's.
      Txn* view = access == Access::kRead ? invocation.view : nullptr;
      for (int attempt = 1;;) {
        const uint32_t seen = store.Changes();
        std::chrono::milliseconds hold{0};
        const bool viewed = view != nullptr;
        try {
          std::optional<Txn> own;
          Txn& txn = view != nullptr ? *std::exchange(view, nullptr) : own.emplace(store, access);
          Call call{invocation, txn, access, CallerOf(invocation, request, made), result.data};
          if (!invocation.node.empty()) admit(call);
          handler(call, request, reply, *staged);
          // A caller whose connection closed has heard that the call failed, and may have sent it
          // again: this older try must not land over what the newer one wrote.
          Require(access == Access::kRead || !invocation.callerWaits || invocation.callerWaits(),
                  ECONNABORTED);
          if (own) own->Commit();
          hold = call.hold;
        } catch (const Overtaken& overtaken) {
          // An update sees the latest records, so for it this is damage.
          Require(access == Access::kRead && attempt++ < kMaxAttempts, EIO);
          held.emplace_back(store.blocks(), overtaken.cid, overtaken.cinum, false);
          if (held.back().is_open()) held.back().LockForReading();
          reply.Clear();
          result.data.clear();
          continue;
        }
        if (hold <= std::chrono::milliseconds::zero()) break;
        // The caller's view may be older than `seen`: a view of its own first, then the wait.
        if (viewed) {
          reply.Clear();
          result.data.clear();
          continue;
        }
        Parking* const parking = invocation.parking;
        if (!holdUntil) {
          holdUntil = parking != nullptr && parking->until
                          ? *parking->until
                          : std::chrono::steady_clock::now() + hold;
        }
        if (parking != nullptr) {
          if (std::chrono::steady_clock::now() >= *holdUntil) break;
          if (store.Changes() == seen) {
            *parking = {.until = holdUntil, .seen = seen, .parked = true};
            return;
          }
        } else if (!store.WaitForChange(seen, *holdUntil)) {
          break;
        }
        reply.Clear();
        result.data.clear();
      }
      // A handler may answer with a status of its own and more than a refusal carries.
      if (!reply.has_status()) reply.set_status(0);
    } catch (const Refusal& refusal) {
      reply.set_status(refusal.status);
      result.data.clear();
    }
    // Into the storage of the replies before it.
    if constexpr (requires { staged->Write(reply, result.reply); }) {
      if (staged) return staged->Write(reply, result.reply);
    }
    reply.SerializePartialToString(&result.reply);
  };
  procedure.caller = [](const Invocation& invocation) {
    Request request;
    Parse(invocation, request);
    CredentialsMsg made;
    return CredentialsMsg(CallerOf(invocation, request, made));
  };
  procedure.refusal = [](int status) {
    Reply reply;
    reply.set_status(status);
    return reply.SerializePartialAsString();
  };
}

}  // namespace vekt::fs::minicluster
