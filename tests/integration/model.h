// What one worker's part of the tree must hold, and how an uncertain outcome is judged.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vekt::soak {

// A directory tree of files with their contents, and of symbolic links with their texts. Paths are
// absolute and have no trailing slash.
struct Tree {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::map<std::string, std::string> links;
  std::set<std::string> privates;  // Files that only their owner may read or write.
  std::map<std::string, std::map<std::string, std::string>> xattrs;  // Of files; none is empty.

  bool operator==(const Tree&) const = default;

  bool IsFile(const std::string& path) const { return files.contains(path); }
  bool IsDir(const std::string& path) const { return dirs.contains(path); }
  bool IsLink(const std::string& path) const { return links.contains(path); }
  bool Exists(const std::string& path) const { return IsFile(path) || IsDir(path) || IsLink(path); }

  // The entries directly below `dir`, by name; true for directories.
  std::map<std::string, bool> Children(const std::string& dir) const;

  // The path with every link in it followed, the last one only with `followLast`; empty if a
  // link on the way dangles or links go on for more than eight in a row. Whatever it names need
  // not exist.
  std::string Resolve(const std::string& path, bool followLast = true) const;

  // What a successful operation leaves. Mkdir makes missing parents, Rename into an existing file
  // replaces it.
  void Mkdir(const std::string& path);
  void Remove(const std::string& path);
  void Rename(const std::string& from, const std::string& to);
};

// Whether `now` is `before` without some of what lay below `dir`: every entry that it has was
// there before, unchanged, and only entries below `dir` went.
bool IsPartlyRemoved(const Tree& before, const Tree& now, const std::string& dir);

// A byte range written but not yet acknowledged by a flush or close.
struct Pending {
  uint64_t offset;
  std::string data;
};

// Whether `actual` can be what a file holds that had `acked` acknowledged and `pending` written
// after it: every acknowledged byte is there unless a pending write covered it, and every other
// byte is a pending one or a hole's zero. Empty if so, else what is wrong.
std::string JudgeFile(const std::string& acked, const std::vector<Pending>& pending,
                      const std::string& actual);

// A short description of the first difference, for messages.
std::string Difference(const std::string& expected, const std::string& actual);
std::string Difference(const Tree& expected, const Tree& actual);

std::string Parent(const std::string& path);

}  // namespace vekt::soak
