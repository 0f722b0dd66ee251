#include "volume_host.h"

#include <set>
#include <sstream>

#include "proto/common.pb.h"

namespace vekt::fs {

namespace {

using clustermetrics::CommandId;
using clustermetrics::ExecuteCommandRequest;
using clustermetrics::ExecuteCommandResponse;

std::string StatusLine(const std::string& status) { return R"(  "status":")" + status + R"(",)"; }

// The options that each command takes, every one with a value; "-json" ends every line alone.
const std::set<std::string>& OptionsOf(CommandId id) {
  static const std::set<std::string> kCreate = {"-name",
                                                "-path",
                                                "-minreplication",
                                                "-replication",
                                                "-label",
                                                "-nslabel",
                                                "-topology",
                                                "-dare",
                                                "-ecscheme",
                                                "-ectopology",
                                                "-eclabel",
                                                "-ecenable",
                                                "-objectstoreaccountid",
                                                "-tieringenable",
                                                "-allows3buckets",
                                                "-s3accountsroot",
                                                "-allows3wormbuckets",
                                                "-inlineec",
                                                "-createparent"};
  static const std::set<std::string> kMount = {"-name", "-path"};
  static const std::set<std::string> kRemove = {"-name", "-force"};
  static const std::set<std::string> kNone;
  switch (id) {
    case clustermetrics::VOLUME_CREATE:
      return kCreate;
    case clustermetrics::VOLUME_MOUNT:
      return kMount;
    case clustermetrics::VOLUME_REMOVE:
      return kRemove;
    default:
      return kNone;
  }
}

// The options by name, or the reason the text is refused.
std::optional<std::map<std::string, std::string>> Parse(CommandId id, const std::string& args,
                                                        std::string* reason) {
  std::istringstream words(args);
  std::vector<std::string> tokens;
  for (std::string word; words >> word;) tokens.push_back(word);
  if (tokens.empty() || tokens.back() != "-json") {
    *reason = "no -json at the end";
    return std::nullopt;
  }
  tokens.pop_back();
  std::map<std::string, std::string> options;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    if (!OptionsOf(id).contains(tokens[i]) || i + 1 == tokens.size() ||
        tokens[i + 1].starts_with("-") || options.contains(tokens[i])) {
      *reason = "bad option " + tokens[i];
      return std::nullopt;
    }
    options[tokens[i]] = tokens[i + 1];
  }
  if (!options.contains("-name") ||
      (id != clustermetrics::VOLUME_REMOVE && !options.contains("-path"))) {
    *reason = "missing -name or -path";
    return std::nullopt;
  }
  return options;
}

}  // namespace

VolumeHost::VolumeHost(MiniCluster& cluster) : cluster_(cluster) {
  cluster.StartPeer("hoststats", {HoststatsProgramId}, 1111);
  Serve();
}

void VolumeHost::Serve() {
  cluster_.On({HoststatsProgramId, clustermetrics::ExecuteCommandProc})
      .Answer<ExecuteCommandRequest, ExecuteCommandResponse>(
          [this](const ExecuteCommandRequest& request, ExecuteCommandResponse& reply) {
            reply = Run(request);
          });
}

void VolumeHost::Script(CommandId id, std::string statusLine, int serviceStatus) {
  std::lock_guard lock(mutex_);
  scripts_[id].push_back({std::move(statusLine), serviceStatus});
}

void VolumeHost::Refuse(int serviceStatus) {
  std::lock_guard lock(mutex_);
  refusal_ = serviceStatus;
}

std::vector<VolumeHost::Command> VolumeHost::Commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> VolumeHost::Args(CommandId id) {
  std::vector<std::string> args;
  for (const Command& command : Commands()) {
    if (command.id == id) args.push_back(command.args);
  }
  return args;
}

ExecuteCommandResponse VolumeHost::Run(const ExecuteCommandRequest& request) {
  std::optional<Scripted> scripted;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back({request.commandid(), request.args()});
    if (refusal_ != 0) {
      ExecuteCommandResponse refused;
      refused.set_status(refusal_);
      return refused;
    }
    auto& queue = scripts_[request.commandid()];
    if (!queue.empty()) {
      scripted = queue.front();
      queue.erase(queue.begin());
    }
  }
  ExecuteCommandResponse reply;
  if (scripted && scripted->serviceStatus != 0) {
    reply.set_status(scripted->serviceStatus);
    return reply;
  }
  reply.set_status(0);
  std::string reason;
  const auto options = Parse(request.commandid(), request.args(), &reason);
  std::string outcome = "OK";
  if (scripted && scripted->statusLine == "ERROR") {
    // Refused: nothing is done.
  } else if (!options) {
    outcome = "ERROR";
    reply.add_stdoutlines(reason);
  } else {
    const std::string& name = options->at("-name");
    try {
      switch (request.commandid()) {
        case clustermetrics::VOLUME_CREATE:
          cluster_.CreateVolume(name, options->at("-path"));
          if (options->contains("-inlineec") && options->at("-inlineec") == "true") {
            minicluster::VolumeTierRecord tier;
            tier.set_tierid(kTierId);
            tier.set_metavolumepath(kTierMetaPath);
            cluster_.SetVolumeTier(name, tier);
          }
          break;
        case clustermetrics::VOLUME_MOUNT:
          cluster_.Stat(options->at("-path"));  // Volumes are mounted as they are made.
          break;
        case clustermetrics::VOLUME_REMOVE:
          cluster_.RemoveVolume(name);
          break;
        default:
          outcome = "ERROR";
      }
    } catch (const std::exception& failure) {
      outcome = "ERROR";
      reply.add_stdoutlines(failure.what());
    }
  }
  reply.add_stdoutlines("{");
  reply.add_stdoutlines(StatusLine(outcome));
  if (scripted) {
    reply.clear_stdoutlines();
    if (!scripted->statusLine.empty()) reply.add_stdoutlines(StatusLine(scripted->statusLine));
  }
  return reply;
}

}  // namespace vekt::fs
