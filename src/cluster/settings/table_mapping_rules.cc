#include "cluster/settings/table_mapping_rules.h"

#include <regex.h>

#include <utility>

#include "base/strings.h"
#include "trace/trace.h"

namespace vekt::fs {

class VektTableMappingRules::Rule {
 public:
  Rule(std::string pattern, std::string path)
      : glob(std::move(pattern)),
        uri(std::move(path)),
        compiled_(regcomp(&regex_, glob.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;
  ~Rule() {
    if (compiled_) regfree(&regex_);
  }

  bool compiled() const { return compiled_; }
  bool Matches(const std::string& text) const {
    return regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0;
  }

  const std::string glob;
  const std::string uri;

 private:
  regex_t regex_;
  const bool compiled_;
};

VektTableMappingRules::VektTableMappingRules(std::string_view setting) {
  for (std::string_view rule : SplitTokens(setting, ",")) AddRule(rule);
}

VektTableMappingRules::~VektTableMappingRules() = default;

void VektTableMappingRules::AddRule(std::string_view text) {
  const std::vector<std::string_view> halves = SplitTokens(text, ":");
  if (halves.size() != 2) {
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "Invalid mapping %s, ignoring", text);
    return;
  }
  std::string pattern(halves[0]);
  std::string path(halves[1]);
  if (pattern == "*") {
    defaultDirectory_ = path.ends_with('/') ? path : path + '/';
    return;
  }

  bool duplicate = false;
  for (const auto& held : rules_) {
    if (!held->Matches(pattern)) continue;
    VEKT_TRACE(LibHdfsFCClusterconf, Err,
               "Duplicate mapping %s found, ignoring. Original rule '%s:%s'", pattern, held->glob,
               held->uri);
    duplicate = true;
  }
  if (duplicate) return;

  auto rule = std::make_unique<Rule>(std::move(pattern), std::move(path));
  if (!rule->compiled()) {
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "Error compiling regeular expression for %s", rule->glob);
    return;
  }
  rules_.push_back(std::move(rule));
}

std::optional<std::string> VektTableMappingRules::getTablePath(std::string_view tableName) const {
  const std::string name(tableName);
  for (const auto& rule : rules_) {
    if (rule->Matches(name)) return rule->uri.ends_with('/') ? rule->uri + name : rule->uri;
  }
  if (defaultDirectory_.empty()) return std::nullopt;
  return defaultDirectory_ + name;
}

void VektTableMappingRules::dumpAllRules() const {
  for (const auto& rule : rules_) {
    VEKT_TRACE(LibHdfsFCClusterconf, Debug, "MappingRule: %s:%s", rule->glob, rule->uri);
  }
}

}  // namespace vekt::fs
