/*
 * Keeps a table of clusters that only grows, fed by the site file, the cluster list file and
 * callers at run time. New entries all pass through ParseAndAddCluster, and nearly all lookups
 * through FindFirst, which returns the earliest match; table order therefore decides the default
 * cluster and which of two equal names wins. Two locks divide the work: fileLock_ covers the list
 * file and its path, tableMutex_ the table. Neither is held while a line is parsed, since parsing
 * can block on name resolution.
 */
#include "cluster/settings/cluster_registry.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "cluster/settings/client_tracing.h"
#include "cluster/settings/config_paths.h"
#include "security/security.h"
#include "trace/log.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr size_t kMaxHostsPerCluster = 12;
constexpr size_t kMaxClusterNameLength = 256;
constexpr std::string_view kScheme = "reduza";

std::atomic<ClusterRegistry*> g_processRegistry = nullptr;

// uriparser marks a missing component with a null `first`, which becomes empty text here.
std::string_view TextOf(const UriTextRangeA& range) {
  return range.first != nullptr ? std::string_view(range.first, range.afterLast) : "";
}

}  // namespace

ClusterRegistry::ClusterRegistry(const Sources& sources)
    : clusterConfFile_(sources.clusterConfPath ? sources.clusterConfPath : GetClusterConfFile()) {
  // Comes before all parsing below, so that its traces have a buffer to go to.
  if (sources.initGT) InitGT();
  InstallClusterOptionSink();
  if (sources.parseConfOptions) {
    const std::optional<std::string> path = GetCoreSiteXmlPath(sources.coreSitePath);
    // Leaves the registry without clusters and initSuccess_ false.
    if (!path) return;
    // Read before the list file, so a cluster named by fs.default.name enters the table first and
    // becomes the default.
    ReadSite(*path);
  }

  std::vector<std::string> lines;
  // Clusters from the site file remain usable, but initSuccess_ stays false.
  if (ReadClusterLines(&lines) != 0) return;
  if (lines.empty()) {
    VEKT_LOG(
        "%s names no cluster, so only a cluster on this host at port %u can be reached. Add a "
        "line for each cluster: its name, then the host:port of its ZIVU nodes",
        clusterConfFile_, unsigned{ZIVUHost::kDefaultPort});
  }
  for (const std::string& line : lines) ParseAndAddCluster(line);
  // Added last, so the local cluster is the default only if nothing before it was accepted.
  AddCluster("127.0.0.1", ZIVUHost::kDefaultPort);
  initSuccess_ = true;
}

void ClusterRegistry::ReadSite(const std::string& path) {
  // A file that cannot be read has failed the start-up's own reading of it, which said why.
  std::vector<SiteProperty> properties;
  (void)ReadSiteProperties(path, &properties);
  for (const SiteProperty& property : properties) {
    if (!property.value) continue;
    // The result is ignored: a URI of another scheme adds no cluster, and the property still
    // reaches site_.
    if (property.Is("fs.default.name")) ParseURI(*property.value);
    if (property.Is("fs.vekt.trace")) SetTracing(*property.value);
    site_.Apply(property);
  }
}

int ClusterRegistry::ReadClusterLines(std::vector<std::string>* lines) const {
  std::string text;
  // Held from reading the path to the end of the file, so neither can be replaced halfway. Readers
  // share it.
  std::shared_lock lock(fileLock_);
  const int err = ReadSmallFile(clusterConfFile_, &text);
  if (err == ENOENT) {
    VEKT_TRACE(LibHdfsFCClusterconf, Warn, "File %s not found", clusterConfFile_);
  } else if (err != 0) {
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "error opening %s, err: %s", clusterConfFile_,
               STRERROR(err));
  }
  if (err != 0) return err;

  for (std::string_view line : SplitTokens(text, "\n")) {
    // "  c1 h1:7222" is stored as "c1 h1:7222"; lines of blanks and lines whose first other
    // character is '#' are skipped. Results are appended, so the caller passes an empty vector.
    const size_t start = line.find_first_not_of(' ');
    if (start != line.npos && line[start] != '#') lines->emplace_back(line.substr(start));
  }
  return 0;
}

ClusterRegistry::Entry* ClusterRegistry::FindFirst(
    const std::function<bool(const Entry&)>& matches) const {
  // The predicate runs under this non-recursive mutex, so it must not call a method that locks the
  // table.
  std::lock_guard lock(tableMutex_);
  for (const auto& entry : clusterTable_) {
    // The pointer outlives the lock: entries sit on the heap and are not erased, and growth of the
    // vector moves only the unique_ptrs.
    if (matches(*entry)) return entry.get();
  }
  return nullptr;
}

ClusterRegistry::Entry* ClusterRegistry::GetDefaultClusterEntry() const {
  return FindFirst([](const Entry&) { return true; });
}

const char* ClusterRegistry::GetDefaultClusterName() const {
  const Entry* entry = GetDefaultClusterEntry();
  return entry != nullptr ? entry->GetClusterName() : nullptr;
}

ClusterRegistry::Entry* ClusterRegistry::LookupCluster(std::string_view name) const {
  return FindFirst([&](const Entry& e) { return EqualsIgnoreCase(e.GetClusterName(), name); });
}

ClusterRegistry::Entry* ClusterRegistry::LookupCluster(std::string_view host, uint16_t port) const {
  if (host.empty()) return nullptr;
  if (port == 0) return LookupCluster(host);
  IpAddr ip;
  // Meant for literal addresses only, so that a lookup does not wait for name resolution. For a
  // host name `numeric` is false, `ip` is not used, and only the names are compared.
  const bool numeric = ip.parseString(host, /*skipParseHostName=*/true);
  const auto isThatZivu = [&](const ZIVUHost& zivu) {
    if (zivu.GetPort() != port) return false;
    return (zivu.GetHostName() != nullptr && EqualsIgnoreCase(zivu.GetHostName(), host)) ||
           (numeric && zivu.ContainsIP(ip));
  };
  return FindFirst(
      [&](const Entry& e) { return std::ranges::any_of(e.GetZIVUHosts(), isThatZivu); });
}

bool ClusterRegistry::ClusterContainsIP(std::string_view name, const IpAddr& ip, int port) const {
  const auto isThatZivu = [&](const ZIVUHost& zivu) {
    return zivu.GetPort() == port && zivu.ContainsIP(ip);
  };
  // Name and address are tested together on each entry, so if two entries share a name, the second
  // is still examined when the first lacks the address.
  return nullptr != FindFirst([&](const Entry& e) {
           return name == e.GetClusterName() && std::ranges::any_of(e.GetZIVUHosts(), isThatZivu);
         });
}

std::vector<ClusterRegistry::Entry*> ClusterRegistry::Entries() const {
  std::vector<Entry*> entries;
  std::lock_guard lock(tableMutex_);
  // A snapshot: clusters added later are absent, but the pointers stay valid as long as the
  // registry does.
  for (const auto& entry : clusterTable_) entries.push_back(entry.get());
  return entries;
}

ClusterRegistry::Entry* ClusterRegistry::ParseAndAddCluster(std::string_view line) {
  // Parsed before locking because it may block on name resolution; lookups go on meanwhile.
  std::optional<ClusterConfEntry> parsed = ClusterConfParser::ParseLine(line, kMaxHostsPerCluster);
  if (!parsed) return nullptr;
  std::lock_guard lock(tableMutex_);
  // Duplicates are not checked. A second entry of the same name is hidden from lookups by name but
  // can still be found by its hosts, so a caller that wants one entry per name looks it up first,
  // as GetClusters does.
  return clusterTable_.emplace_back(std::make_unique<Entry>(*std::move(parsed))).get();
}

ClusterRegistry::Entry* ClusterRegistry::AddCluster(std::string_view host, int port) {
  // A blank would let a host name from outside bring a name and options of its own.
  if (host.empty() || host.find_first_of(" \t\n=") != host.npos) return nullptr;
  const std::string address = std::string(host) + ":" + std::to_string(port);
  // Host "h1" and port 7222 give "h1:7222 h1:7222": the cluster's name, then its only host.
  return ParseAndAddCluster(address + " " + address);
}

int ClusterRegistry::ParseURI(const std::string& text) {
  UriUriA uri;
  if (uriParseSingleUriA(&uri, text.c_str(), nullptr) != URI_SUCCESS) return EINVAL;
  const ScopeExit release([&] { uriFreeUriMembersA(&uri); });
  // Only the first six characters are compared, in any case, so a longer scheme that begins with
  // "reduza" is accepted too.
  if (!EqualsIgnoreCase(TextOf(uri.scheme).substr(0, kScheme.size()), kScheme)) return EINVAL;

  // An absent port reads as 0, and 70000 exceeds 65535; both fall back to the default port.
  const long port = strtol(std::string(TextOf(uri.portText)).c_str(), nullptr, 10);
  const bool usable = port > 0 && port <= UINT16_MAX;
  AddCluster(TextOf(uri.hostText), usable ? static_cast<int>(port) : ZIVUHost::kDefaultPort);
  // Means that the URI was understood; AddCluster may still have refused its host.
  return 0;
}

int ClusterRegistry::RefreshClusters() {
  std::vector<std::string> names;
  // Adding the clusters is a side effect of listing them, so the names are simply dropped.
  return GetClusters(&names);
}

int ClusterRegistry::GetClusters(std::vector<std::string>* names, size_t limit) {
  names->clear();
  std::vector<std::string> lines;
  if (const int err = ReadClusterLines(&lines)) return err;
  for (const std::string& line : lines) {
    // Reaching the limit also ends the adding: later lines of the file are neither listed nor
    // added.
    if (names->size() >= limit) break;
    const std::string name = line.substr(0, line.find(' '));
    // The lookup comes first so that a known cluster is neither parsed again, which may block, nor
    // added twice.
    if (LookupCluster(name) != nullptr || ParseAndAddCluster(line) != nullptr) {
      // Only the listed name is shortened; the lookup above used the full one.
      names->push_back(name.substr(0, kMaxClusterNameLength));
    }
  }
  return 0;
}

int ClusterRegistry::isFileModified() {
  std::shared_lock lock(fileLock_);
  struct stat info;
  if (stat(clusterConfFile_.c_str(), &info) != 0) return -1;
  // Each call uses up the change it reports: with modification times 100, 100, 200 the results are
  // 1, 0, 1. The atomic exchange matters because callers hold the lock only in shared mode.
  const time_t before = lastModified_.exchange(info.st_mtime);
  if (before != 0 && before == info.st_mtime) return 0;
  VEKT_TRACE(LibHdfsFCClusterconf, Debug, "File at %s has been modified ", clusterConfFile_);
  return 1;
}

bool ClusterRegistry::SetNewClusterConfFile(const char* path) {
  if (path == nullptr) {
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "confFile file is empty");
    return false;
  }
  std::unique_lock lock(fileLock_);
  // Naming the current path again succeeds without a check, even if the file is gone at the
  // moment.
  if (clusterConfFile_ != path && access(path, R_OK) != 0) {
    const int err = errno;
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "Error opening %s, err=%s", path, STRERROR(err));
    return false;
  }
  clusterConfFile_ = path;
  VEKT_TRACE(LibHdfsFCClusterconf, Info, "Cluster conf file: %s updated", path);
  return true;
}

int ClusterRegistry::RenameGlobalClusterConfFile(const char* from, const char* to) {
  std::unique_lock lock(fileLock_);
  // Null arguments give EFAULT without a call to rename.
  const int err = from == nullptr || to == nullptr ? EFAULT : rename(from, to) != 0 ? errno : 0;
  if (err != 0) {
    VEKT_TRACE(LibHdfsFCClusterconf, Err, "Failed to rename: %s to: %s err: %d ", from, to, err);
    return err;
  }
  if (chmod(to, 0644) == 0) return 0;
  const int chmodErr = errno;
  VEKT_TRACE(LibHdfsFCClusterconf, Err, "Failed to chmod: %s err: %d", to, chmodErr);
  // The file has already been moved at this point; only its permissions could not be set.
  return chmodErr;
}

ClusterRegistry* ProcessClusterRegistry() { return g_processRegistry; }

// The pointer is stored without ownership, so the caller keeps the registry alive while others may
// fetch it.
void SetProcessClusterRegistry(ClusterRegistry* registry) { g_processRegistry = registry; }

}  // namespace vekt::fs
