#include "client/paths/path_names.h"

#include <unistd.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/no_destructor.h"
#include "base/strings.h"
#include "client/cluster_conf_parser.h"
#include "client/process_startup.h"
#include "cluster/identity/id_names.h"
#include "cluster/settings/table_mapping_rules.h"
#include "file/path/path_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constinit std::mutex g_workingDirMutex;

// Guarded by g_workingDirMutex. Empty until it is set.
std::string& WorkingDir() {
  static NoDestructor<std::string> directory;
  return *directory;
}

const std::string& ProcessUserName() {
  static const NoDestructor<std::string> name(apiCommonGetUserName(getuid()));
  return *name;
}

std::string WithUserName(std::string path) {
  constexpr std::string_view kVariable = "$USERNAME";
  for (size_t at = 0; (at = path.find(kVariable, at)) != path.npos;) {
    path.replace(at, kVariable.size(), ProcessUserName());
    at += ProcessUserName().size();
  }
  return path;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

int Fail(int err) {
  errno = err;
  return -1;
}

bool IsMissing(const char* path) {
  if (path != nullptr && *path != '\0') return false;
  VEKT_TRACE(LibHdfsApiSupport, Err, "NULL or Invalid path");
  return true;
}

std::string DefaultClusterOf(const ClusterRegistry& registry) {
  const char* const name = registry.GetDefaultClusterName();
  return name != nullptr ? name : "";
}

// Whether the scheme and authority before `path` are a URI that the parser takes whole. The path
// itself is not held to URI syntax: file names may hold any byte but '/' and NUL. A query or a
// fragment before the first '/' would hold that '/' too when read whole, leaving no path.
bool IsWellFormedAuthority(const char* uri, const char* path) {
  const std::string prefix = path != nullptr ? std::string(uri, path) : std::string(uri);
  UriUriA parsed;
  bool whole = uriParseSingleUriA(&parsed, prefix.c_str(), nullptr) == URI_SUCCESS;
  if (whole) {
    whole = parsed.query.first == nullptr && parsed.fragment.first == nullptr;
    uriFreeUriMembersA(&parsed);
  }
  if (!whole) VEKT_TRACE(LibHdfsApiSupport, Err, "Malformed URI %s", uri);
  return whole;
}

}  // namespace

const char* parsePath(const char* uri) {
  constexpr std::string_view kWithAuthority = "reduza://", kBare = "reduza:";
  if (*uri == '/') return uri;
  if (StartsWithIgnoreCase(uri, kWithAuthority)) {
    const char* const path = strchr(uri + kWithAuthority.size(), '/');
    return IsWellFormedAuthority(uri, path) ? path : nullptr;
  }
  if (StartsWithIgnoreCase(uri, kBare)) return uri + kBare.size();
  return strstr(uri, "://") != nullptr ? nullptr : uri;
}

std::string parseClusterName(std::string_view uri, bool* uriHasCluster) {
  constexpr std::string_view kMount = "/vekt/";
  if (uri == kMount) return {};
  const bool named = uri.starts_with(kMount);
  if (uriHasCluster != nullptr) *uriHasCluster = named;
  if (named) {
    uri.remove_prefix(kMount.size());
    return std::string(TakeComponent(&uri));
  }
  return ccp() != nullptr ? DefaultClusterOf(*ccp()) : DefaultClusterOf(FCClusterConfParser());
}

int normalize(char* str) {
  if (IsMissing(str)) return Fail(EINVAL);
  char* end =
      std::unique(str, str + strlen(str), [](char a, char b) { return a == '/' && b == a; });
  if (end - str > 1 && end[-1] == '/') --end;
  *end = '\0';
  return 0;
}

int setWorkingDirectory(const char* path) {
  if (IsMissing(path)) return Fail(EINVAL);
  VEKT_TRACE(LibHdfsApiSupport, Debug, "-- Enter setWorkingDirectory -- origpath: %s", path);
  const char* const parsed = parsePath(path);
  if (parsed == nullptr || *parsed == '\0') return Fail(EINVAL);
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "-- setWorkingDirectory -- origpath: %s, adjustedpath #1: %s", path, parsed);
  const std::string absolute = *parsed == '/' ? parsed : getWorkingDirectory() + "/" + parsed;
  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "-- setWorkingDirectory -- origpath: %s, adjustedpath #2: %s", path, absolute);
  const std::string directory = WithUserName(absolute);
  if (directory.size() >= kPathBufferSize) return Fail(ENAMETOOLONG);

  VEKT_TRACE(LibHdfsApiSupport, Debug,
             "-- Exit setWorkingDirectory -- origpath: %s, workingDir: %s", path, directory);
  const std::lock_guard lock(g_workingDirMutex);
  WorkingDir() = directory;
  return 0;
}

std::string getWorkingDirectory() {
  if (const std::lock_guard lock(g_workingDirMutex); !WorkingDir().empty()) return WorkingDir();
  return WithUserName("/user/$USERNAME");
}

std::optional<std::string> getTablePath(std::string_view tableName) {
  if (tableName.data() == nullptr) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "Table name is NULL");
    return std::nullopt;
  }
  if (tableName.empty()) VEKT_TRACE(LibHdfsApiSupport, Err, "Invalid table name: %s", tableName);
  if (tableName.starts_with('/')) return std::string(tableName);
  const SiteSettings& site = ProcessSiteSettings();
  if (site.tableMappingRules != nullptr && site.useVektTableMappingRules) {
    if (auto path = site.tableMappingRules->getTablePath(tableName)) return path;
  }
  VEKT_TRACE(LibHdfsApiSupport, Err, "No rule to map table %s to VektDB table path", tableName);
  return std::nullopt;
}

}  // namespace vekt::fs
