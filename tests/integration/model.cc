/*
 * Keeps a file tree in memory as plain path-keyed collections and judges file contents and whole
 * trees against what is expected. A directory holds no list of its entries, so removing, renaming
 * and listing all work by comparing path strings, and the helpers for this serve maps and sets
 * alike. Files, directories, links, private marks and extended attributes lie in separate
 * collections of `Tree`, which a change to a path must keep in step. The judging functions that
 * return text give the first discrepancy found, and an empty string when there is none.
 */
#include "tests/integration/model.h"

#include <algorithm>

namespace vekt::soak {
namespace {

// Strictly below: `dir` itself does not count. The test for the slash keeps "/ab" from passing as
// a child of "/a".
bool IsBelow(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Renames the keys of `items` that are `from` or below it.
template <typename Items, typename Key>
void Move(Items& items, const std::string& from, const std::string& to, Key key) {
  // Renamed nodes wait here until the walk ends, so that it cannot meet a key it has just renamed,
  // as when `to` sorts after `from`.
  Items moved;
  for (auto it = items.begin(); it != items.end();) {
    if (key(*it) == from || IsBelow(key(*it), from)) {
      // The iterator steps on before the node leaves, since extracting invalidates iterators to
      // that element.
      auto node = items.extract(it++);
      // Map nodes offer key(), set nodes only value(); either may be changed while the node is
      // outside its container.
      if constexpr (requires { node.key(); }) {
        node.key() = to + node.key().substr(from.size());
      } else {
        node.value() = to + node.value().substr(from.size());
      }
      moved.insert(std::move(node));
    } else {
      ++it;
    }
  }
  // merge() leaves out a key that `items` already holds, so the old entry would win; Rename
  // therefore clears the target first.
  items.merge(moved);
}

template <typename Items, typename Key>
void EraseFrom(Items& items, const std::string& path, Key key) {
  std::erase_if(items,
                [&](const auto& item) { return key(item) == path || IsBelow(key(item), path); });
}

const auto kKey = [](const auto& item) -> const std::string& { return item.first; };
const auto kSelf = [](const std::string& item) -> const std::string& { return item; };

}  // namespace

// Takes an absolute path. "/a/b" gives "/a", "/a" gives "/", and the root is its own parent.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::map<std::string, bool> Tree::Children(const std::string& dir) const {
  std::map<std::string, bool> children;
  const auto add = [&](const std::string& path, bool isDir) {
    // The root has itself as parent and would otherwise be listed as its own child with an empty
    // name.
    if (path != dir && Parent(path) == dir) children[path.substr(path.rfind('/') + 1)] = isDir;
  };
  for (const auto& [path, contents] : files) add(path, false);
  for (const std::string& path : dirs) add(path, true);
  for (const auto& [path, target] : links) add(path, false);
  return children;
}

// Walks the path by component, with `done` the part already free of links and `rest` the part to
// come. With a link "/a/l" to "b/c", "/a/l/x" becomes "a/b/c/x" in `rest` and is walked again from
// the root, giving "/a/b/c/x". Whether the result exists is not checked. Without `followLast`, a
// link in last place is returned as itself.
std::string Tree::Resolve(const std::string& path, bool followLast) const {
  std::string rest = path.substr(1), done;
  for (int followed = 0; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    const std::string next = done + "/" + name;
    const auto link = links.find(next);
    if (link == links.end() || (rest.empty() && !followLast)) {
      done = next;
      continue;
    }
    // The ninth link followed gives an empty path, which also ends loops of links.
    if (++followed > 8) return {};
    const std::string& target = link->second;
    // A relative target starts at the directory that holds the link, which is `done` at this
    // point.
    const std::string from = target.starts_with('/')
                                 ? target.substr(1)
                                 : (done.empty() ? "" : done.substr(1) + "/") + target;
    rest = rest.empty() ? from : from + "/" + rest;
    done.clear();
  }
  return done.empty() ? "/" : done;
}

void Tree::Mkdir(const std::string& path) {
  // Climbs until a directory is present, relying on its ancestors being there too.
  for (std::string dir = path; !dirs.contains(dir); dir = Parent(dir)) dirs.insert(dir);
}

void Tree::Remove(const std::string& path) {
  EraseFrom(files, path, kKey);
  EraseFrom(dirs, path, kSelf);
  EraseFrom(links, path, kKey);
  EraseFrom(privates, path, kSelf);
  EraseFrom(xattrs, path, kKey);
}

// Clears only `to` itself, not what lies below it. `dirs` needs no clearing, because an equal path
// already in the set is the same entry.
void Tree::Rename(const std::string& from, const std::string& to) {
  files.erase(to);
  links.erase(to);
  privates.erase(to);
  xattrs.erase(to);
  Move(files, from, to, kKey);
  Move(dirs, from, to, kSelf);
  Move(links, from, to, kKey);
  Move(privates, from, to, kSelf);
  Move(xattrs, from, to, kKey);
}

// True if `now` is `before` with nothing added or altered, and with losses only strictly below
// `dir`; `dir` itself must remain. Losing nothing, or everything below it, passes too.
bool IsPartlyRemoved(const Tree& before, const Tree& now, const std::string& dir) {
  for (const auto& [path, contents] : now.files) {
    const auto found = before.files.find(path);
    if (found == before.files.end() || found->second != contents) return false;
  }
  for (const std::string& path : now.dirs) {
    if (!before.dirs.contains(path)) return false;
  }
  for (const auto& [path, target] : now.links) {
    const auto found = before.links.find(path);
    if (found == before.links.end() || found->second != target) return false;
  }
  for (const auto& [path, target] : before.links) {
    if (!now.links.contains(path) && !IsBelow(path, dir)) return false;
  }
  for (const auto& [path, contents] : now.files) {
    const auto found = before.xattrs.find(path);
    const auto kept = now.xattrs.find(path);
    // Once both sides agree on having an entry, the next line may read `kept` whenever `found` is
    // valid.
    if ((found == before.xattrs.end()) != (kept == now.xattrs.end())) return false;
    if (found != before.xattrs.end() && found->second != kept->second) return false;
    if (before.privates.contains(path) != now.privates.contains(path)) return false;
  }
  for (const auto& [path, contents] : before.files) {
    if (!now.files.contains(path) && !IsBelow(path, dir)) return false;
  }
  for (const std::string& path : before.dirs) {
    if (!now.dirs.contains(path) && !IsBelow(path, dir)) return false;
  }
  return true;
}

// Pending writes may have landed wholly, partly or not at all, so each byte is judged alone. With
// "abc" acknowledged and "xy" pending at offset 5, any length from 3 to 7 is allowed, bytes 3 and
// 4 must be zero, and byte 5 may be zero or 'x'.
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
    // Past the acknowledged end, a zero is accepted as a gap that no write has filled.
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
  // If one string is a prefix of the other, the mismatch lies at the shorter one's end. "abc"
  // against "abd!" gives "4 bytes in place of 3, first difference at 2".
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
  for (const auto& [path, target] : expected.links) {
    const auto found = actual.links.find(path);
    if (found == actual.links.end()) return "link " + path + " is missing";
    if (found->second != target) return "link " + path + " reads " + found->second;
  }
  for (const auto& [path, target] : actual.links) {
    if (!expected.links.contains(path)) return "link " + path + " should not be there";
  }
  // Both trees hold the same files by now, so one pass over the expected ones covers private marks
  // and attributes.
  for (const auto& [path, contents] : expected.files) {
    if (expected.privates.contains(path) != actual.privates.contains(path)) {
      return "file " + path + (actual.privates.contains(path) ? " is" : " is not") + " private";
    }
    const auto want = expected.xattrs.find(path);
    const auto have = actual.xattrs.find(path);
    // Lists names with value sizes, not the values, to keep the message short.
    const auto names = [](auto it, auto end) {
      std::string text;
      if (it != end) {
        for (const auto& [name, value] : it->second)
          text += " " + name + "=" + std::to_string(value.size());
      }
      return text.empty() ? std::string(" none") : text;
    };
    // Values that differ at equal size give the same text, so the maps are compared as well.
    if (names(want, expected.xattrs.end()) != names(have, actual.xattrs.end()) ||
        (want != expected.xattrs.end() && want->second != have->second)) {
      return "file " + path + " has the extended attributes" + names(have, actual.xattrs.end()) +
             " in place of" + names(want, expected.xattrs.end());
    }
  }
  return {};
}

}  // namespace vekt::soak
