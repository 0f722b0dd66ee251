#include "tests/integration/model.h"

#include <algorithm>

namespace vekt::soak {
namespace {

bool IsBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::map<std::string, bool> Tree::Children(const std::string& dir) const {
  std::map<std::string, bool> children;
  const auto add = [&](const std::string& path, bool isDir) {
    if (path != dir && Parent(path) == dir) children[path.substr(path.rfind('/') + 1)] = isDir;
  };
  for (const auto& [path, contents] : files) add(path, false);
  for (const std::string& path : dirs) add(path, true);
  return children;
}

void Tree::Mkdir(const std::string& path) {
  for (std::string dir = path; !dirs.contains(dir); dir = Parent(dir)) dirs.insert(dir);
}

void Tree::Remove(const std::string& path) {
  files.erase(path);
  dirs.erase(path);
  std::erase_if(files, [&](const auto& file) { return IsBelow(file.first, path); });
  std::erase_if(dirs, [&](const std::string& dir) { return IsBelow(dir, path); });
}

void Tree::Rename(const std::string& from, const std::string& to) {
  files.erase(to);
  std::map<std::string, std::string> moved;
  for (auto it = files.begin(); it != files.end();) {
    if (it->first == from || IsBelow(it->first, from)) {
      moved[to + it->first.substr(from.size())] = std::move(it->second);
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  files.merge(moved);
  std::set<std::string> movedDirs;
  for (auto it = dirs.begin(); it != dirs.end();) {
    if (*it == from || IsBelow(*it, from)) {
      movedDirs.insert(to + it->substr(from.size()));
      it = dirs.erase(it);
    } else {
      ++it;
    }
  }
  dirs.merge(movedDirs);
}

bool IsPartlyRemoved(const Tree& before, const Tree& now, const std::string& dir) {
  for (const auto& [path, contents] : now.files) {
    const auto found = before.files.find(path);
    if (found == before.files.end() || found->second != contents) return false;
  }
  for (const std::string& path : now.dirs) {
    if (!before.dirs.contains(path)) return false;
  }
  for (const auto& [path, contents] : before.files) {
    if (!now.files.contains(path) && !IsBelow(path, dir)) return false;
  }
  for (const std::string& path : before.dirs) {
    if (!now.dirs.contains(path) && !IsBelow(path, dir)) return false;
  }
  return true;
}

std::string JudgeFile(const std::string& acked, const std::vector<Pending>& pending,
                      const std::string& actual) {
  uint64_t longest = acked.size();
  for (const Pending& write : pending)
    longest = std::max(longest, write.offset + write.data.size());
  if (actual.size() < acked.size()) {
    return "holds " + std::to_string(actual.size()) + " bytes, but " +
           std::to_string(acked.size()) + " were acknowledged";
  }
  if (actual.size() > longest) {
    return "holds " + std::to_string(actual.size()) + " bytes, more than the " +
           std::to_string(longest) + " written";
  }
  for (uint64_t i = 0; i < actual.size(); ++i) {
    if (i < acked.size() ? actual[i] == acked[i] : actual[i] == 0) continue;
    const bool written = std::ranges::any_of(pending, [&](const Pending& write) {
      return i >= write.offset && i < write.offset + write.data.size() &&
             write.data[i - write.offset] == actual[i];
    });
    if (!written) return "byte " + std::to_string(i) + " was never written there";
  }
  return {};
}

std::string Difference(const std::string& expected, const std::string& actual) {
  const auto [e, a] = std::ranges::mismatch(expected, actual);
  if (e == expected.end() && a == actual.end()) return {};
  return std::to_string(actual.size()) + " bytes in place of " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(e - expected.begin());
}

std::string Difference(const Tree& expected, const Tree& actual) {
  for (const std::string& dir : expected.dirs) {
    if (!actual.dirs.contains(dir)) return "directory " + dir + " is missing";
  }
  for (const std::string& dir : actual.dirs) {
    if (!expected.dirs.contains(dir)) return "directory " + dir + " should not be there";
  }
  for (const auto& [path, contents] : expected.files) {
    const auto found = actual.files.find(path);
    if (found == actual.files.end()) return "file " + path + " is missing";
    if (found->second != contents)
      return "file " + path + " holds " + Difference(contents, found->second);
  }
  for (const auto& [path, contents] : actual.files) {
    if (!expected.files.contains(path)) return "file " + path + " should not be there";
  }
  return {};
}

}  // namespace vekt::soak
