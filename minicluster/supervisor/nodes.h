#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "minicluster/store/store.h"

namespace vekt::fs::minicluster {

// The processes of a cluster's nodes. Keeps their ports and pids in the store up to date, and kills
// them when it goes. Not thread-safe.
//
// A node that restarts listens on the port it had, which is all that its clients know, and the
// host's other processes (other clusters, where tests share a network) take free ports all the
// while. So each port that a node listens on at the wildcard address is held here from its first
// start until the cluster ends: bound, not listening, which the node's listener may share and
// which keeps the kernel from choosing the port for any other socket meanwhile (one that names
// the port itself with SO_REUSEADDR may still share it).
class Nodes {
 public:
  Nodes(Store& store, std::string directory) : store_(store), directory_(std::move(directory)) {}
  Nodes(const Nodes&) = delete;
  Nodes& operator=(const Nodes&) = delete;
  ~Nodes();

  // Starts those that are down, side by side, and returns when all of them serve. Refuses with
  // the errno of a node that could not listen on its port, or EHOSTDOWN for one that stopped
  // otherwise.
  void Start(const std::vector<std::string>& names);
  void Kill(const std::string& name);
  void KillAll();

  // Takes note of a child that has ended, if it was a node.
  void Reaped(pid_t pid, int waitStatus);

  // Whether a node has ended other than by SIGKILL.
  bool crashed() const { return crashed_; }
  // The cluster's directory, which holds the store.
  const std::string& directory() const { return directory_; }

 private:
  pid_t Launch(const std::string& name, int readyFd) const;
  void Record(const std::string& name, pid_t pid, uint16_t port = 0);
  // Holds the node's port, choosing it first for a node that has none.
  void HoldPort(const std::string& name);

  Store& store_;
  const std::string directory_;
  std::map<std::string, pid_t> running_;
  std::map<std::string, UniqueFd> heldPorts_;
  bool crashed_ = false;
};

// Enters a node that is down into the store.
void AddNode(Txn& txn, const std::string& name, const std::vector<int>& programs,
             bool scripted = false, uint16_t port = 0);

}  // namespace vekt::fs::minicluster
