#include "minicluster/supervisor/supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/strings.h"
#include "minicluster/control/channel.h"
#include "minicluster/control/own_ticket.h"
#include "minicluster/model/catalog.h"
#include "minicluster/model/volumes.h"
#include "minicluster/services/tickets.h"
#include "minicluster/supervisor/commands.h"
#include "minicluster/supervisor/spawn.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "rpc/frame/program_ids.h"

namespace vekt::fs::minicluster {
namespace {

namespace files = std::filesystem;

// The cluster's addresses are taken from these; a client counts none of them as its own machine's.
constexpr uint32_t kFirstAddress = 0x7f000002;
constexpr uint32_t kLastAddress = 0x7f00fffe;
constexpr const char* kGatewayName = "gateway";
constexpr const char* kHostStatsName = "hoststats";
// Where the client sends the host-statistics service's commands.
constexpr uint16_t kHoststatsPort = 1111;

// The cluster's directory, locked against a second cluster; a temporary one goes with this object.
class Directory {
 public:
  explicit Directory(const std::string& given) : temporary_(given.empty()) {
    path_ = files::absolute(temporary_ ? files::temp_directory_path() / "vekt-mini.XXXXXX"
                                       : files::path(given));
    if (temporary_) {
      CheckSystem(mkdtemp(path_.data()) != nullptr, path_);
    } else {
      std::error_code error;
      files::create_directories(path_, error);
      if (error) throw std::system_error(error, path_);
    }
    lock_.reset(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CheckSystem(lock_ && access(path_.c_str(), W_OK) == 0, path_);
    if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      throw std::runtime_error(path_ + " is in use by another cluster");
    }
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    std::error_code ignored;
    if (temporary_) files::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }

 private:
  const bool temporary_;
  std::string path_;
  UniqueFd lock_;
};

// A loopback address that no other running cluster on this network has, while this object lives.
// A cluster's clients send the host-statistics service's commands to the service's fixed port at
// their cluster's address, so no two clusters may share one. Every supervisor takes the first
// address whose UDP port of that number it can bind, and holds the port; the service listens on
// TCP.
class OwnAddress {
 public:
  OwnAddress() {
    for (uint32_t address = kFirstAddress; address <= kLastAddress; ++address) {
      UniqueFd held(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      CheckSystem(held.valid(), "socket");
      const sockaddr_in at = {
          .sin_family = AF_INET, .sin_port = htons(kHoststatsPort), .sin_addr = {htonl(address)}};
      if (bind(held.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0) {
        address_ = address;
        held_ = std::move(held);
        return;
      }
      if (errno != EADDRINUSE) CheckSystem(false, "cannot hold a loopback address");
    }
    // So many clusters never run: a program holds the port at the wildcard address.
    throw std::runtime_error(StringPrintf(
        "UDP port %u is taken at every loopback address from 127.0.0.2 to 127.0.255.254, by "
        "running clusters or by a program that holds it at every address",
        kHoststatsPort));
  }

  uint32_t address() const { return address_; }

 private:
  uint32_t address_ = 0;
  UniqueFd held_;
};

UniqueFd CatchSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&signals, signal);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGCHLD, SIG_DFL);  // If it were ignored, children would end unseen.
  UniqueFd descriptor(signalfd(-1, &signals, SFD_CLOEXEC));
  CheckSystem(descriptor.valid(), "signalfd");
  return descriptor;
}

void Found(Txn& txn, const Options& options) {
  for (int i = 1; i <= options.zivus; ++i) {
    AddNode(txn, "zivu" + std::to_string(i),
            {ZivuProgramId, PolicyServerProgramId, ProgramId::ZivuS3Server});
  }
  for (int i = 1; i <= options.servers; ++i) {
    AddNode(txn, "fsrv" + std::to_string(i),
            {FileServerProgramId, DBServerProgramId, RunnelServerProgramId, ZSIServerProgramId});
  }
  CreateVolume(txn, VektClusterDefaults().clusterrootname());
}

// Founds the cluster or takes over an earlier run's, at `address`. Returns the names of its nodes.
std::vector<std::string> Prepare(Store& store, const Options& options, uint32_t address) {
  Txn txn(store, Access::kUpdate);
  if (AllNodes(txn).empty()) Found(txn, options);

  ClusterRecord cluster = LoadCluster(txn);
  cluster.set_name(options.name);
  cluster.set_secure(options.secure);
  in_addr rdma{};
  if (inet_pton(AF_INET, options.rdmaAddress.c_str(), &rdma) == 1) {
    cluster.set_rdmaaddress(ntohl(rdma.s_addr));
  } else {
    cluster.clear_rdmaaddress();
  }
  cluster.set_address(address);
  cluster.set_local(options.local);
  cluster.set_zivumaster("zivu1");
  cluster.clear_observer();
  if (!options.observer.empty()) cluster.set_observer(options.observer);
  while (options.secure && cluster.keys_size() < ServerKeyTypeMax)
    *cluster.add_keys() = RandomKey();
  Save(txn, cluster);

  std::vector<std::string> names;
  for (NodeRecord& node : AllNodes(txn)) {
    node.clear_pid();
    // The host-statistics service keeps the port that clients know it by.
    if (node.name() != kHostStatsName) node.clear_port();
    Save(txn, node);
    names.push_back(node.name());
  }
  txn.Commit();
  return names;
}

void WriteFile(const files::path& path, std::string_view contents, mode_t mode = 0644) {
  files::create_directories(path.parent_path());
  errno = ReplaceFile(path, contents, mode);
  CheckSystem(errno == 0, path);
}

std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A stream's table as the stream administration makes it: its four families, the last three
// documents at their own names, and topics made by the first producer that names them.
Command StreamCommand(const StreamOption& stream) {
  const std::string& path = stream.path;
  Command command;
  command.set_op(Command::kTable);
  command.set_path(path);
  TableCommand& create = *command.mutable_table();
  create.set_op(TableCommand::kCreate);
  create.set_path(path);
  const char* const kFamilies[] = {"default", "topicMeta", "cursors", "partitionAssigns"};
  for (int id = 1; id <= 4; ++id) {
    TableFamily& family = *create.add_families();
    family.set_id(id);
    family.set_name(kFamilies[id - 1]);
    if (id == 1) continue;
    ColumnFamilyAttr attr;
    attr.set_jsonfamilypath(kFamilies[id - 1]);
    family.set_attr(attr.SerializeAsString());
  }
  create.set_stream(true);
  RunnelTableAttr defaults;
  defaults.set_autocreatetopics(true);
  defaults.set_defaultnumfeedspertopic(stream.partitions);
  create.set_runnelattr(defaults.SerializeAsString());
  return command;
}

class Supervisor {
 public:
  explicit Supervisor(const Options& options)
      : options_(options),
        signals_(CatchSignals()),
        directory_(options.directory),
        store_(directory_.path()),
        nodes_(store_, directory_.path()) {}

  int Run() {
    if (options_.ownerFd >= 0) {
      fcntl(options_.ownerFd, F_SETFD, FD_CLOEXEC);
      clients_.emplace_back(options_.ownerFd);
    }
    nodes_.Start(Prepare(store_, options_, address_.address()));
    MakeStreams();
    MakeTiers();
    StartVolumeCommands();
    if (options_.ownerFd < 0) Announce(Install());
    while (!exitStatus_) Poll();

    nodes_.KillAll();
    if (listener_) unlink((Home() + kControlSocket).c_str());
    if (!options_.directory.empty()) store_.SyncToDisk();
    return *exitStatus_ == 0 && nodes_.crashed() ? 1 : *exitStatus_;
  }

 private:
  using Environment = std::map<std::string, std::string>;

  std::string Home() const { return directory_.path() + "/home"; }

  void MakeStreams() {
    for (const StreamOption& stream : options_.streams) {
      const CommandReply made = Execute(StreamCommand(stream), store_, nodes_);
      if (made.status() != 0 && made.status() != EEXIST) {
        throw std::runtime_error("cannot make a stream at " + stream.path + ": " +
                                 ErrnoText(made.status()));
      }
    }
  }

  // The node that runs the object store's volume commands, where the client looks for it: on the
  // host-statistics port of a ZIVU node's address, the cluster's own.
  void StartVolumeCommands() {
    if (!options_.volumeCommands) return;
    Txn txn(store_, Access::kUpdate);
    const bool made = std::ranges::any_of(
        AllNodes(txn), [](const NodeRecord& node) { return node.name() == kHostStatsName; });
    if (!made) AddNode(txn, kHostStatsName, {HoststatsProgramId}, false, kHoststatsPort);
    txn.Commit();
    if (made) return;
    try {
      nodes_.Start({kHostStatsName});
    } catch (const Refusal& refusal) {
      if (refusal.status == EHOSTDOWN) throw;
      // Another program may listen on the port at every address.
      throw std::runtime_error(
          StringPrintf("the volume commands' node cannot listen on port %u: %s", kHoststatsPort,
                       ErrnoText(refusal.status).c_str()));
    }
  }

  // One gateway serves every tiered volume; a later run of the same directory finds the gateway
  // and the volumes there and gives each its tier again.
  void MakeTiers() {
    if (options_.tiers.empty()) return;
    Command command;
    command.set_op(Command::kStatus);
    CommandReply status = Execute(command, store_, nodes_);
    const auto isGateway = [](const NodeRecord& node) { return node.name() == kGatewayName; };
    if (std::ranges::none_of(status.nodes(), isGateway)) {
      command.set_op(Command::kStartGateway);
      command.set_name(kGatewayName);
      const CommandReply started = Execute(command, store_, nodes_);
      Require(started.status() == 0, started.status());
      command.set_op(Command::kStatus);
      status = Execute(command, store_, nodes_);
    }
    const NodeRecord& gateway = *std::ranges::find_if(status.nodes(), isGateway);

    VolumeTierRecord tier;
    GatewayInfo& info = *tier.mutable_gateway();
    info.set_gatewayid(static_cast<int64_t>(gateway.id()));
    IPAddress& ip = *info.add_serveraddresses();
    ip.set_host(static_cast<int32_t>(status.number()));
    ip.set_port(gateway.port());
    info.set_port(gateway.port());
    tier.set_ectier(true);
    tier.set_stripedepthmb(1);
    for (const TierOption& volume : options_.tiers) {
      command.Clear();
      command.set_op(Command::kCreateVolume);
      command.set_name(volume.volume);
      command.set_path(volume.path);
      int result = Execute(command, store_, nodes_).status();
      if (result == 0 || result == EEXIST) {
        command.clear_path();
        command.set_op(Command::kVolumeTier);
        *command.mutable_tier() = tier;
        result = Execute(command, store_, nodes_).status();
      }
      if (result != 0) {
        throw std::runtime_error("cannot make a tiered volume " + volume.volume + " at " +
                                 volume.path + ": " + ErrnoText(result));
      }
    }
  }

  // Makes the client's install directory, and returns the variables that lead to it.
  Environment Install() {
    const std::string home = Home();
    Environment environment = {{"VEKT_HOME", home}};
    Command command;
    command.set_op(Command::kStatus);
    WriteFile(home + "/conf/vekt-clusters.conf", Execute(command, store_, nodes_).data());
    files::create_directories(home + "/logs");

    const std::pair<const char*, const char*> kDefaults[] = {
        {"/hadoop/hadoop-3.3.4/etc/hadoop/core-site.xml", "<configuration>\n</configuration>\n"},
        {"/conf/dbclient.conf", ""}};
    for (const auto& [file, contents] : kDefaults) {
      if (!files::exists(home + file)) WriteFile(home + file, contents);
    }

    if (options_.secure) {
      command.set_op(Command::kIssueTicket);
      command.set_number(ServerKey);
      *command.mutable_ticket() = OwnTicket();
      const CommandReply ticket = Execute(command, store_, nodes_);
      Require(ticket.status() == 0, ticket.status());
      const std::string& path = environment["VEKT_TICKETFILE_LOCATION"] = home + "/conf/ticket";
      WriteFile(path, ticket.data(), 0600);
    }

    unlink((home + kControlSocket).c_str());
    const mode_t mask = umask(0077);
    listener_ = ListenAt(home + kControlSocket);
    umask(mask);
    return environment;
  }

  void Announce(const Environment& environment) {
    if (!options_.command.empty()) {
      command_ = Spawn(options_.command[0], options_.command, [&] {
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      });
      return;
    }
    for (const auto& [name, value] : environment) {
      printf("export %s=%s\n", name.c_str(), ShellQuoted(value).c_str());
    }
    fflush(stdout);
  }

  void Poll() {
    std::vector<pollfd> watched = {{signals_.get(), POLLIN}, {listener_.get(), POLLIN}};
    for (const UniqueFd& client : clients_) watched.push_back({client.get(), POLLIN});
    CheckSystem(TEMP_FAILURE_RETRY(poll(watched.data(), watched.size(), -1)) > 0, "poll");

    if (watched[0].revents) HandleSignal();
    if (watched[1].revents) clients_.emplace_back(accept4(listener_.get(), {}, {}, SOCK_CLOEXEC));
    for (size_t i = 2; i < watched.size(); ++i) {
      if (!watched[i].revents || ServeCommand(watched[i].fd)) continue;
      if (watched[i].fd == options_.ownerFd) exitStatus_ = 0;
      clients_[i - 2].reset();
    }
    std::erase_if(clients_, [](const UniqueFd& client) { return !client; });
  }

  bool ServeCommand(int client) {
    Command command;
    return ReceiveMessage(client, command) && SendMessage(client, Execute(command, store_, nodes_));
  }

  void HandleSignal() {
    signalfd_siginfo info;
    if (read(signals_.get(), &info, sizeof(info)) != sizeof(info)) return;
    const int signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGCHLD) return Reap();
    if (signal == SIGPIPE) return;
    if (command_ == 0) {
      exitStatus_ = 0;
    } else if (info.ssi_code != SI_KERNEL) {  // The terminal has told the command itself.
      kill(command_, signal);
    }
  }

  void Reap() {
    int status;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
      nodes_.Reaped(pid, status);
      if (pid != command_) continue;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }

  const Options& options_;
  const UniqueFd signals_;
  const Directory directory_;
  // Held until the nodes have gone.
  const OwnAddress address_;
  Store store_;
  Nodes nodes_;
  UniqueFd listener_;
  std::vector<UniqueFd> clients_;
  pid_t command_ = 0;
  std::optional<int> exitStatus_;
};

}  // namespace

int Supervise(const Options& options) {
  // An owner is watched by its socket: this signal would come when its starting thread ends.
  if (options.ownerFd < 0) prctl(PR_SET_PDEATHSIG, SIGTERM);
  return Supervisor(options).Run();
}

}  // namespace vekt::fs::minicluster
