// What follows one try of a ZIVU request. Free of I/O: ZivuClient::Run acts on the answers.
#pragma once

#include <string>

namespace vekt::fs {

class RpcBinding;

// How one kind of request departs from the common rules, which are:
//   - a ticket error ends the request;
//   - any other RPC error marks the node, moves to the next and pauses;
//   - EROFS ("not the master") moves the master slot on, and the request needs the master from
//   then;
//   - ESRCH ("busy") makes the mount hard, then waits for the master or leaves any other node;
//   - a soft mount gives up when no node is left; any other status is final.
struct ZivuRetryRules {
  const char* name;  // Of the operation, for the back-off traces.
  bool needsMaster = false;

  // The result when a soft mount runs out of nodes, by what it met last; 0 reports that itself.
  int giveUpAfterRpcError = 0;
  int giveUpAfterBusy = 0;
  int giveUpAfterNotMaster = 0;

  bool softMountTriesOnce = false;
  bool softFailoverPauses = true;
  bool stopOnEnosys = false;
  bool stopWithoutBinding = false;

  // When ESRCH counts as a try of its own, besides the one that leaving the node counts.
  enum class BusyCounts { kAtMaster, kAlways } busyCounts = BusyCounts::kAtMaster;
  enum class BusyPause { kGrowing, kCapped, kFast } busyPause = BusyPause::kGrowing;
  bool softMountLimitsBusy = false;  // Gives up on ESRCH at the third try.
  bool waitsOutBusy = false;         // Even with hard mounts disabled, stays with a busy node.

  // Status 119 asks for another node, or is final.
  enum class TryAnother { kFinal, kMove, kCountAndMove } tryAnother = TryAnother::kFinal;
  bool waitsOutEagainAndEnoent = false;
};

inline constexpr int kZivuTryAnotherNode = 119;

// "expired ticket", "no ticket" or "invalid ticket" for the RPC errors that mean so, else null.
const char* TicketProblem(int rpcError);

// One try, as a request's traces see it.
struct ZivuTry {
  RpcBinding* binding = nullptr;  // Null when the client knows no node.
  int err = 0;                    // Of the RPC.
  int status = 0;                 // Of the reply.
  int numTries = 0;
  bool hardMount = false;

  int cause() const { return err != 0 ? err : status; }
  const char* ticketProblem() const { return TicketProblem(err); }
  bool unreachable() const { return err != 0 && ticketProblem() == nullptr; }
  std::string peer() const;
};

// The progress of one request through its rules.
class ZivuRetry {
 public:
  struct Move {
    bool moveMaster;
    bool invalidate;
  };

  struct Step {
    enum class Kind {
      kAnswered,  // The reply's status is final.
      kFail,      // End with `error`.
      kMove,      // Call MoveToNextZivu as `move` says, then ask AfterMove.
      kRetry,     // Send again after `pauseSecs`.
    } kind;
    int error = 0;
    Move move = {};
    long pauseSecs = 0;
    bool fastPause = false;  // Which of the two back-off traces announces the pause.
  };

  explicit ZivuRetry(const ZivuRetryRules& rules)
      : rules_(rules), needsMaster_(rules.needsMaster) {}

  // The caller has already made the mount hard if the status asks for it.
  Step AfterTry(const ZivuTry& attempt, bool hardMount);
  Step AfterMove(const ZivuTry& attempt, bool outOfNodes, bool hardMount);

  bool needsMaster() const { return needsMaster_; }
  int& numTries() { return numTries_; }

 private:
  Step AfterBusy(bool hardMount);
  Step Retry(int cause, bool hardMount, long pauseSecs = 0, bool fastPause = false) const;

  const ZivuRetryRules rules_;
  bool needsMaster_;
  bool outOfNodes_ = false;
  int numTries_ = 0;
};

}  // namespace vekt::fs
