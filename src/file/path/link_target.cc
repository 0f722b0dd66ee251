/*
 * Works out the path to walk next when a walk meets a symbolic link. ProcessSymLink sorts the
 * target into one below this cluster's path, one in another cluster, another absolute path or a
 * relative one, then appends what was left to walk. Results are joined with a leading slash even
 * when relative, so `fromRoot`, not the first character, tells where to start.
 */
#include "file/path/link_target.h"

#include <cerrno>
#include <vector>

#include "file/path/lookup_options.h"
#include "file/path/path_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr std::string_view kGlobalPrefix = "/vekt/";
constexpr std::string_view kUriPrefix = "reduza://";

// The slash test keeps "/a/bc" from counting as below "/a/b".
bool IsAtOrBelow(std::string_view path, std::string_view directory) {
  return path.starts_with(directory) &&
         (path.size() == directory.size() || path[directory.size()] == '/');
}

// A leading ".." is taken off the walked path where possible, since a server cannot lead from a
// volume's root back to where the volume is mounted.
int GetFullPathFromRelativePath(const LinkInPath& link, std::string_view target,
                                std::string* path) {
  std::vector<std::string_view> directory;
  for (std::string_view walked = SkipSlashes(link.walked); !walked.empty();) {
    const std::string_view component = TakeComponent(&walked);
    // The component that empties `walked` is the link itself and is left out, as its target is
    // relative to the directory holding it.
    if (component != "." && !walked.empty()) directory.push_back(component);
  }
  int aboveRoot = 0;
  // With "/a/b/l" walked, the target "../c" drops "b" and gives "/a/c". Only leading dots are
  // handled: the loop stops at the first ordinary name, and a later ".." stays in the path.
  for (std::string_view after = target; !target.empty(); target = after) {
    const std::string_view component = TakeComponent(&after);
    if (component == ".") continue;
    if (component != "..") break;
    if (!directory.empty() && directory.back() != "..") {
      directory.pop_back();
    } else if (!directory.empty() || !link.fromRoot) {
      directory.push_back(component);
    } else if (++aboveRoot > 1) {
      return EINVAL;
    }
  }
  for (const std::string_view component : directory) AddTrailPath(component, path);
  AddTrailPath(target, path);
  return 0;
}

}  // namespace

RewrittenPath ProcessSymLink(const LinkInPath& link, std::string_view target,
                             std::string_view clusterPath) {
  target = target.substr(0, kPathBufferSize - 1);
  RewrittenPath result;
  result.fromRoot = link.fromRoot || target.starts_with('/');
  // Must come first: if `clusterPath` itself begins with "/vekt/", the next test would take this
  // cluster's own targets for another's.
  if (IsAtOrBelow(target, clusterPath)) {
    result.path = target.substr(clusterPath.size());
  } else if (target.starts_with(kGlobalPrefix) || target.starts_with(kUriPrefix)) {
    result.err = kErrOtherCluster;
    result.path = target;
  } else if (target.starts_with('/')) {
    result.path = target;
  } else {
    result.err = GetFullPathFromRelativePath(link, target, &result.path);
    if (result.err != 0) VEKT_TRACE(Client, Err, "GetFullPathComponentsFromRelativePath failed");
  }
  AddTrailPath(link.rest, &result.path);
  return result;
}

void AddTrailPath(std::string_view rest, std::string* path) {
  for (rest = SkipSlashes(rest); !rest.empty();) path->append("/").append(TakeComponent(&rest));
}

}  // namespace vekt::fs
