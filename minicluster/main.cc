// vekt-minicluster: the supervisor, the commands to a running one, and (as "node") its children.
#include <arpa/inet.h>

#include <cstdio>

#include "base/files.h"
#include "base/strings.h"
#include "minicluster/control/channel.h"
#include "minicluster/node/node.h"
#include "minicluster/store/refusal.h"
#include "minicluster/supervisor/supervisor.h"

namespace vekt::fs::minicluster {
namespace {

CommandReply AskRunningCluster(const Command& command) {
  UniqueFd supervisor;
  try {
    supervisor = ConnectTo(VektHomePath(kControlSocket));
  } catch (const std::system_error&) {
    throw std::runtime_error("no cluster is running with VEKT_HOME=" + VektHome());
  }
  return Ask(supervisor.get(), command);
}

CommandReply AskRunningCluster(Command::Op op, const std::string& node = {}) {
  Command command;
  command.set_op(op);
  command.set_name(node);
  const CommandReply reply = AskRunningCluster(command);
  if (reply.status() == ENOENT) throw std::runtime_error("there is no node " + node);
  Require(reply.status() == 0, reply.status());
  return reply;
}

// The whole of the file's data goes to its volume's tier and leaves the file servers.
void OffloadWholeFile(const std::string& path) {
  Command command;
  command.set_op(Command::kOffload);
  command.set_path(path);
  // A file of a volume without a tier could not be read again.
  command.mutable_offload()->set_tieredonly(true);
  OffloadCommand::Range& all = *command.mutable_offload()->add_purge();
  all.set_offset(0);
  all.set_length(UINT64_MAX);
  const CommandReply reply = AskRunningCluster(command);
  if (reply.status() != 0) {
    const std::string why = reply.has_data() ? reply.data() : ErrnoText(reply.status());
    throw std::runtime_error("cannot offload " + path + ": " + why);
  }
}

void PrintStatus() {
  const CommandReply status = AskRunningCluster(Command::kStatus);
  for (int i = 0; i < status.nodes_size(); ++i) {
    const NodeRecord& node = status.nodes(i);
    const std::string state = node.pid() ? "up, pid " + std::to_string(node.pid()) : "down";
    printf("%-8s %s:%-5u  %s\n", node.name().c_str(), inet_ntoa({htonl(status.addresses(i))}),
           node.port(), state.c_str());
  }
}

int Main(const std::vector<std::string>& arguments) {
  const auto is = [&](const char* word, size_t operands) {
    if (arguments.empty() || arguments[0] != word) return false;
    if (arguments.size() == 1 + operands) return true;
    throw std::invalid_argument(StringPrintf("wrong arguments for %s (try --help)", word));
  };
  if (is("node", 3)) RunNode(arguments[2], arguments[1], std::stoi(arguments[3]));
  if (is("--help", 0)) {
    fputs(kUsage, stdout);
  } else if (is("status", 0)) {
    PrintStatus();
  } else if (is("kill", 1)) {
    AskRunningCluster(Command::kKill, arguments[1]);
  } else if (is("start", 1)) {
    AskRunningCluster(Command::kStart, arguments[1]);
  } else if (is("offload", 1)) {
    OffloadWholeFile(arguments[1]);
  } else {
    return Supervise(ParseOptions(arguments));
  }
  return 0;
}

int Fail(const std::string& reason) {
  fprintf(stderr, "vekt-minicluster: %s\n", reason.c_str());
  return 2;
}

}  // namespace
}  // namespace vekt::fs::minicluster

// A node is ended by SIGKILL and has no exit status to show a race by, so a race must end it.
extern "C" [[gnu::visibility("default")]] const char* __tsan_default_options() {
  return "halt_on_error=1";
}

int main(int argc, char** argv) {
  using namespace vekt::fs::minicluster;
  try {
    return Main({argv + 1, argv + argc});
  } catch (const std::exception& error) {
    return Fail(error.what());
  } catch (const Refusal& refusal) {
    return Fail(vekt::fs::ErrnoText(refusal.status));
  }
}
