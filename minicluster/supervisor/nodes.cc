#include "minicluster/supervisor/nodes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/unique_fd.h"
#include "minicluster/model/catalog.h"
#include "minicluster/supervisor/spawn.h"
#include "rpc/net/socket_address.h"

namespace vekt::fs::minicluster {
namespace {

// Server ids use all their 64 bits, as real ones do.
constexpr uint64_t kFirstNodeId = 0x5eed'0000'0000'0001;

// The library's variables in this environment are meant for the client.
void ForgetClientSettings() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("VEKT")) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

int WaitFor(pid_t pid) {
  int status = 0;
  TEMP_FAILURE_RETRY(waitpid(pid, &status, 0));
  return status;
}

// As in a real cluster, the ZIVU nodes that run choose another master when theirs dies: the next
// one after it. While none runs, the dead one keeps the office, and the first to come back stands
// in for it.
void ReplaceDeadZivuMaster(Txn& txn, const std::string& dead) {
  ClusterRecord cluster = LoadCluster(txn);
  if (cluster.zivumaster() != dead) return;
  const std::vector<NodeRecord> zivus = NodesServing(txn, ZivuProgramId);
  const auto at = std::ranges::find(zivus, dead, &NodeRecord::name) - zivus.begin();
  for (size_t step = 1; step < zivus.size(); ++step) {
    const NodeRecord& heir = zivus[(at + step) % zivus.size()];
    if (heir.pid() == 0) continue;
    cluster.set_zivumaster(heir.name());
    Save(txn, cluster);
    return;
  }
}

}  // namespace

Nodes::~Nodes() {
  for (const auto& [name, pid] : running_) kill(pid, SIGKILL);
  for (const auto& [name, pid] : running_) WaitFor(pid);
}

pid_t Nodes::Launch(const std::string& name, int readyFd) const {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  return Spawn("/proc/self/exe", {self, "node", name, directory_, std::to_string(readyFd)}, [&] {
    setpgid(0, 0);  // An interrupt from the terminal is for the supervisor to handle.
    fcntl(readyFd, F_SETFD, 0);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    ForgetClientSettings();
    setenv("VEKT_HOME", directory_.c_str(), 1);
  });
}

void Nodes::Start(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!running_.contains(name)) HoldPort(name);
  }
  std::map<std::string, UniqueFd> starting;
  for (const std::string& name : names) {
    LoadNode(Txn(store_, Access::kRead), name);
    if (running_.contains(name)) continue;
    int ends[2];
    CheckSystem(pipe2(ends, O_CLOEXEC) == 0, "pipe");
    starting[name].reset(ends[0]);
    running_[name] = Launch(name, UniqueFd(ends[1]).get());
  }
  for (const auto& [name, ready] : starting) {
    int32_t port = 0;
    if (TEMP_FAILURE_RETRY(read(ready.get(), &port, sizeof(port))) != sizeof(port) || port <= 0) {
      WaitFor(running_.extract(name).mapped());
      // The node has said why; a port it could not listen on is the caller's to name.
      throw Refusal{port < 0 ? -port : EHOSTDOWN};
    }
    Record(name, running_[name], static_cast<uint16_t>(port));
  }
}

void Nodes::HoldPort(const std::string& name) {
  if (heldPorts_.contains(name)) return;
  const NodeRecord node = LoadNode(Txn(store_, Access::kRead), name);
  if (ServesAtClusterAddressOnly(node)) return;
  // Bound as the node's listener is (rpc/net/listen_sockets.cc), so that each may share the port.
  const sa_family_t family = GetNativeIpAddrFamily();
  UniqueFd held = OpenTcpSocket(family, 0);
  CheckSystem(held.valid(), "socket");
  SocketAddress address = SocketAddress::Any(family, static_cast<uint16_t>(node.port()));
  if (bind(held.get(), address.get(), address.size()) != 0) throw Refusal{errno};
  if (const int err = address.ReadLocal(held.get())) {
    throw std::system_error(err, std::generic_category(), "getsockname");
  }
  heldPorts_[name] = std::move(held);
  if (node.port() != 0) return;
  Txn txn(store_, Access::kUpdate);
  NodeRecord chosen = LoadNode(txn, name);
  chosen.set_port(address.port());
  Save(txn, chosen);
  txn.Commit();
}

void Nodes::Kill(const std::string& name) {
  LoadNode(Txn(store_, Access::kRead), name);
  if (!running_.contains(name)) return;
  const pid_t pid = running_[name];
  kill(pid, SIGKILL);
  Reaped(pid, WaitFor(pid));
}

void Nodes::KillAll() {
  for (const auto& [name, pid] : running_) kill(pid, SIGKILL);
  while (!running_.empty()) Kill(std::string(running_.begin()->first));
}

void Nodes::Reaped(pid_t pid, int waitStatus) {
  const auto node = std::ranges::find(running_, pid, &decltype(running_)::value_type::second);
  if (node == running_.end()) return;
  const std::string name = running_.extract(node).key();
  if (!WIFSIGNALED(waitStatus) || WTERMSIG(waitStatus) != SIGKILL) {
    fprintf(stderr, "vekt-minicluster: %s has crashed (wait status %#x)\n", name.c_str(),
            waitStatus);
    crashed_ = true;
  }
  store_.ReapReaders();
  Record(name, 0);
}

void Nodes::Record(const std::string& name, pid_t pid, uint16_t port) {
  Txn txn(store_, Access::kUpdate);
  NodeRecord node = LoadNode(txn, name);
  node.set_pid(pid);
  if (port != 0) node.set_port(port);
  Save(txn, node);
  if (pid == 0) ReplaceDeadZivuMaster(txn, name);
  txn.Commit();
}

void AddNode(Txn& txn, const std::string& name, const std::vector<int>& programs, bool scripted,
             uint16_t port) {
  const auto nodes = AllNodes(txn);
  Require(std::ranges::count(nodes, name, &NodeRecord::name) == 0, EEXIST);
  NodeRecord node;
  node.set_name(name);
  node.set_id(kFirstNodeId + nodes.size());
  node.mutable_programs()->Assign(programs.begin(), programs.end());
  node.set_scripted(scripted);
  node.set_port(port);
  Save(txn, node);
}

}  // namespace vekt::fs::minicluster
