/*
 * Turns the argument text of a volume command into a map from option to value, and formats the
 * status line of its answer. ParseVolumeCommand takes the closing "-json" off, reads the remaining
 * words in pairs against the set that OptionsOf gives for the command, then looks for the options
 * that must be there. The first thing wrong ends the parse, and `*reason` is written only then.
 */
#include "minicluster/model/volume_commands.h"

#include <set>
#include <sstream>
#include <vector>

namespace vekt::fs::minicluster {
namespace {

using clustermetrics::CommandId;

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
  // A command without a case below takes no options, so it is refused in any form: with an option
  // as a bad one, without for its missing -name.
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

}  // namespace

std::optional<VolumeOptions> ParseVolumeCommand(CommandId id, const std::string& args,
                                                std::string* reason) {
  // Words are split at white space and quotes mean nothing, so a value cannot contain a space.
  std::istringstream words(args);
  std::vector<std::string> tokens;
  for (std::string word; words >> word;) tokens.push_back(word);
  if (tokens.empty() || tokens.back() != "-json") {
    *reason = "no -json at the end";
    return std::nullopt;
  }
  tokens.pop_back();
  VolumeOptions options;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    // The test for a last word without a value must come before tokens[i + 1] is read. In "-name v
    // -force -json", -force stands at i = 2 of 3 words and is refused. A value that starts with
    // "-" is taken for the next option, so the pair is refused too.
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

// For "OK" the line is two spaces and then "status":"OK", with the comma, so another member has to
// follow it.
std::string VolumeCommandStatusLine(const std::string& status) {
  return R"(  "status":")" + status + R"(",)";
}

}  // namespace vekt::fs::minicluster
