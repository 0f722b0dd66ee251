// Turns the plain table names of the HBase-compatible APIs into paths of the file namespace.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vekt::fs {

// Immutable once built, so any thread may use it.
class VektTableMappingRules {
 public:
  // `setting` is "pattern:path,pattern:path,...". A pattern is a POSIX extended regular expression
  // that may match anywhere in a name, or "*" for every name that no other rule matches. Malformed
  // rules, and rules whose pattern an earlier rule matches, are traced and dropped.
  explicit VektTableMappingRules(std::string_view setting);
  ~VektTableMappingRules();

  // A rule's path that ends in '/' is the table's directory; any other is the table itself. The
  // path of "*" is always a directory.
  std::optional<std::string> getTablePath(std::string_view tableName) const;

  void dumpAllRules() const;

 private:
  class Rule;

  void AddRule(std::string_view text);

  std::vector<std::unique_ptr<Rule>> rules_;
  std::string defaultDirectory_;  // Ends in '/'; empty without a "*" rule.
};

}  // namespace vekt::fs
