/*
 * Turns the supervisor's command line into an Options value, starting from the defaults there and
 * changing only what the arguments name. ParseOptions walks the arguments once, left to right, and
 * hands numbers, streams and tiers to helpers that check and split them. Bad input ends the parse
 * with std::invalid_argument, whose message names the option or the text at fault. Nothing is
 * opened or created here, so a refused command line leaves nothing behind.
 */
#include "minicluster/supervisor/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <stdexcept>

namespace vekt::fs::minicluster {
namespace {

// Bounds --zivu and --servers separately, so a cluster may be founded with up to 64 of these
// nodes.
constexpr int kMaxNodes = 32;
constexpr int kMaxPartitions = 4095;  // The most a topic's keys can number.

int ParseNumber(const std::string& option, const std::string& text, int min, int max) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" leaves end at 'x' and is
  // refused. Empty text and numbers too large for an int come back as errors.
  if (error != std::errc() || *end != '\0' || value < min || value > max) {
    throw std::invalid_argument(option + " needs a number from " + std::to_string(min) + " to " +
                                std::to_string(max));
  }
  return value;
}

// PATH or PATH:PARTITIONS. A stream's path holds no ':', which separates a topic's name from it.
StreamOption ParseStream(const std::string& option, const std::string& text) {
  // The first ':' splits the text: "/s:4" gives path "/s" and 4 partitions, while "/s:4:5" fails
  // because "4:5" is no number. Without a ':' the partitions keep their default of 1.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text};
  if (colon == 0) throw std::invalid_argument(option + " needs a path before the ':'");
  return {text.substr(0, colon), ParseNumber(option + " " + text.substr(0, colon) + ":",
                                             text.substr(colon + 1), 1, kMaxPartitions)};
}

// VOLUME:PATH, both needed; a volume's name has no ':' or '/'.
TierOption ParseTier(const std::string& option, const std::string& text) {
  const size_t colon = text.find(':');
  // The test for npos must come first, as the later ones index from colon. For "v:/a" the first
  // '/' is at 2, after the colon at 1, so it passes; "a/b:/c" has one at 1, before the colon at 3.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text[colon + 1] != '/' || text.find_first_of("/ \t\n") < colon) {
    throw std::invalid_argument(option + " needs VOLUME:/PATH");
  }
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

// The defaults in parentheses are plain text: change them together with those in Options.
const char kUsage[] = R"(Usage: vekt-minicluster [OPTION]... [-- COMMAND...]
       vekt-minicluster status | kill NODE | start NODE | offload PATH

Starts a small cluster on this machine. With a command, runs it with VEKT_HOME set, stops the
cluster and returns the command's status. Without one, prints the lines to export and runs until
interrupted. The second form acts on the running cluster that VEKT_HOME points to; offload moves
the data of the file at PATH, on a volume that --tier made, to the volume's tier.

  --secure      require tickets, and issue one for the current user
  --zivu N      metadata nodes, named zivu1... (1)
  --servers N   file servers, named fsrv1... (3)
  --local       name the file servers at the address that selects shared-memory I/O
  --rdma ADDR   file servers also serve RDMA, on software verbs devices that carry ADDR, an
                address of this host other than loopback that its interface reports as its own
  --name NAME   the cluster's name (mini)
  --dir DIR     keep the data in DIR; a later run goes on with it, with the nodes that it has
  --stream PATH[:N]
                make a stream at PATH whose topics are made on first use, with N partitions
                each (1); repeatable
  --tier VOLUME:PATH
                make a volume mounted at PATH whose erasure-coded tier a tiering gateway, the
                node named gateway, serves; repeatable
  --volume-commands
                a host-statistics node, named hoststats, on port 1111 of the cluster's address,
                runs the volume commands of the object store's accounts and buckets
)";

Options ParseOptions(std::span<const std::string> arguments) {
  Options options;
  for (auto next = arguments.begin(); next != arguments.end();) {
    const std::string& option = *next++;
    // Takes the argument after the option and moves next past it, so each branch must call this at
    // most once.
    const auto value = [&]() -> const std::string& {
      if (next == arguments.end() || next->empty()) {
        throw std::invalid_argument(option + " needs a value");
      }
      return *next++;
    };
    if (option == "--secure") {
      options.secure = true;
    } else if (option == "--local") {
      options.local = true;
    } else if (option == "--rdma") {
      options.rdmaAddress = value();
      // Parsed only to check it. Prepare parses the text again and takes a failure there to mean
      // no RDMA, so a mistyped address has to be refused here.
      in_addr address{};
      if (inet_pton(AF_INET, options.rdmaAddress.c_str(), &address) != 1) {
        throw std::invalid_argument("--rdma needs an IPv4 address");
      }
    } else if (option == "--zivu") {
      options.zivus = ParseNumber(option, value(), 1, kMaxNodes);
    } else if (option == "--servers") {
      options.servers = ParseNumber(option, value(), 1, kMaxNodes);
    } else if (option == "--name") {
      options.name = value();
    } else if (option == "--dir") {
      options.directory = value();
    } else if (option == "--stream") {
      options.streams.push_back(ParseStream(option, value()));
    } else if (option == "--volume-commands") {
      options.volumeCommands = true;
    } else if (option == "--tier") {
      options.tiers.push_back(ParseTier(option, value()));
    } else if (option == "--owner-fd") {
      // Starts at 0 because a negative ownerFd means that there is no owner.
      options.ownerFd = ParseNumber(option, value(), 0, INT32_MAX);
    } else if (option == "--observer") {
      options.observer = value();
    } else if (option == "--") {
      if (next == arguments.end()) throw std::invalid_argument("-- needs a command");
      // Everything after "--" belongs to the command, even words that look like options.
      options.command.assign(next, arguments.end());
      break;
    } else {
      throw std::invalid_argument("unknown option " + option + " (try --help)");
    }
  }
  // Checked after the loop, when the last --name given has won.
  if (options.name.find_first_of(" \t\n/=") != std::string::npos) {
    throw std::invalid_argument("not a name for a cluster: " + options.name);
  }
  return options;
}

}  // namespace vekt::fs::minicluster
