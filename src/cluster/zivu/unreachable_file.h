#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cluster/zivu/zivu_list.h"

namespace vekt::fs {

// The directory of the files below. Tests that cannot have a /tmp of their own move it.
std::string GetTempPath();
void SetTempPathForTesting(std::string path);

// One cluster's record in the file that tells later processes which ZIVU nodes were unreachable and
// how many ports each node serves. The file holds eight clusters. Anybody can plant it, so a file
// that is not wholly well-formed counts as absent. Blocks; writers replace the file whole, and the
// last one wins.
class UnreachableZivuFile {
 public:
  // The shared file belongs to the node's host-statistics service; any other is the user's own.
  static std::string PathOf(bool shared);

  UnreachableZivuFile(std::string path, std::string clusterName)
      : path_(std::move(path)), clusterName_(std::move(clusterName)) {}

  // The unreachable endpoints. Empty without a record.
  ZivuList Read() const;

  // Whether the record names other addresses, or another number of ports, than `unreachable`.
  bool UnreachableZivuInfoChanged(const ZivuList& unreachable) const;

  // Keeps the endpoints that fit a record. Returns 0 or an errno.
  [[nodiscard]] int WriteZivuInfoToFile(const ZivuList& unreachable) const;

  // In seconds; 0 without a file.
  int64_t ModTime() const;

 private:
  const std::string path_;
  const std::string clusterName_;
};

}  // namespace vekt::fs
