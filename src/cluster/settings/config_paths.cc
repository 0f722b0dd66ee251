/*
 * Works out which cluster list file and which core-site.xml the process uses, mostly from fixed
 * places under the install directory. A cluster file named through SetActiveClusterConfFile
 * outranks the installed one and is shared by the process under a mutex. For core-site.xml,
 * candidates are tried in turn by opening them, with a built-in version as the last resort.
 */
#include "cluster/settings/config_paths.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/files.h"
#include "base/no_destructor.h"
#include "base/unique_fd.h"
#include "trace/gtrace.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr char kDefaultHadoopVersion[] = "3.3.4";
constexpr size_t kMaxVersionLength = 80;

// 0 or an errno.
int TryOpen(const std::string& path) {
  UniqueFd file;
  // The descriptor closes on return; the result only tells that the file could be opened just now.
  return OpenRegularFile(path.c_str(), &file);
}

std::string CoreSiteOf(const std::string& version) {
  return VektHomePath("/hadoop/hadoop-" + version + "/etc/hadoop/core-site.xml");
}

std::mutex g_activeFileMutex;

std::string& NamedClusterConfFile() {
  static NoDestructor<std::string> path;
  return *path;
}

}  // namespace

std::string ActiveClusterConfFile() {
  std::lock_guard lock(g_activeFileMutex);
  // An empty stored path means that none was named, so setting an empty one restores the installed
  // file. GetClusterConfFile does not take this mutex, so calling it here cannot deadlock.
  return NamedClusterConfFile().empty() ? GetClusterConfFile() : NamedClusterConfFile();
}

void SetActiveClusterConfFile(std::string path) {
  std::lock_guard lock(g_activeFileMutex);
  NamedClusterConfFile() = std::move(path);
}

std::string GetClusterConfFile() {
  std::string path = VektHomePath("/conf/vekt-clusters.conf");
  if (GT().initialized()) {
    VEKT_TRACE(Client, Debug, "ClusterConf file being used is: %s", path);
  } else {
    // ClusterRegistry asks for this path in its initializer list, before its constructor calls
    // InitGT, so there may be no trace yet.
    fprintf(stderr, "ClusterConf file being used is: %s\n", path.c_str());
  }
  return path;
}

std::string GetHadoopVersion() {
  std::string text;
  const int err = ReadSmallFile(VektHomePath("/hadoop/hadoopversion"), &text);
  // Text that was read before an error is still used; the default applies only if there is none.
  if (err != 0 && text.empty()) return kDefaultHadoopVersion;
  if (text.size() > kMaxVersionLength) text.resize(kMaxVersionLength);
  // Turns "3.3.4\n" into "3.3.4". The parameter is unsigned because isspace is undefined for
  // negative values.
  std::erase_if(text, [](unsigned char c) { return isspace(c); });
  return text;
}

std::optional<std::string> GetCoreSiteXmlPath(const char* coreSitePath) {
  if (coreSitePath != nullptr) {
    std::string installed = VektHomePath(coreSitePath);
    if (TryOpen(installed) == 0) return installed;
    VEKT_TRACE(Client, Warn, "Unable to open file %s, try opening %s", installed, coreSitePath);
    if (TryOpen(coreSitePath) != 0) {
      VEKT_TRACE(Client, Warn, "Unable to open file %s, applying default options", coreSitePath);
    }
    // Returned even if it could not be opened, so the registry goes on to the cluster list file
    // instead of stopping.
    return coreSitePath;
  }

  std::string path = CoreSiteOf(GetHadoopVersion());
  if (TryOpen(path) == 0) return path;
  path = CoreSiteOf(kDefaultHadoopVersion);
  const int err = TryOpen(path);
  if (err == 0) return path;
  VEKT_TRACE(Client, Err, "GetCoreSiteXmlPath: could not open %s errno %d", path, err);
  // Makes the ClusterRegistry constructor return before it reads any cluster.
  return std::nullopt;
}

}  // namespace vekt::fs
