#include "cluster/zivu/unreachable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "base/files.h"
#include "base/new_fd.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr size_t kMaxAddresses = 100;
constexpr uint32_t kMaxClusters = 8;
constexpr size_t kMaxClusterName = 256;

// The file is these structures as x86-64 lays them out.
struct StoredCluster {
  char clusterName[kMaxClusterName + 1];
  uint8_t padding[7];
  IpAddr zivuIps[kMaxAddresses];  // Node after node.
  uint64_t unused[ZivuTabSz];
  int32_t numIpsPerZivu[ZivuTabSz];
  uint32_t zivuPort[ZivuTabSz];
  int32_t numZivus;
  int32_t numAdditionalIpPorts;
};

struct StoredFile {
  uint32_t numClusters;
  uint32_t lastUsedClusterIdx;  // The record that the next new cluster takes when all are in use.
  StoredCluster cluster[kMaxClusters];
};

static_assert(offsetof(StoredCluster, zivuIps) == 264);
static_assert(offsetof(StoredCluster, numIpsPerZivu) == 3064);
static_assert(offsetof(StoredCluster, numZivus) == 3464);
static_assert(sizeof(StoredCluster) == 3472);
static_assert(sizeof(StoredFile) == 27784);

std::string& TempPath() {
  static NoDestructor<std::string> path("/tmp");
  return *path;
}

bool WellFormed(const StoredCluster& record) {
  constexpr int32_t kMaxNodes = ZivuTabSz;
  if (record.numZivus < 0 || record.numZivus > kMaxNodes) {
    VEKT_TRACE(Cidcache, Debug, "Invalid number of zivus: %d", record.numZivus);
    return false;
  }
  size_t total = 0;
  for (const int32_t count : std::span(record.numIpsPerZivu, record.numZivus)) {
    if (count < 0 || (total += count) > kMaxAddresses) return false;
  }
  return record.numAdditionalIpPorts >= 0 && record.numAdditionalIpPorts < kMaxNodes;
}

// The file's image, which is empty unless the file is sound.
std::unique_ptr<StoredFile> GetPersistedZivuInfo(const std::string& path) {
  auto image = std::make_unique<StoredFile>();
  // Without O_NONBLOCK a planted FIFO would hold the client for ever.
  const UniqueFd fd(OpenAboveStdio(path.c_str(), O_RDONLY | O_NONBLOCK));
  const ssize_t size = fd.get() < 0 ? -1 : pread(fd.get(), image.get(), sizeof(StoredFile), 0);
  const bool sound =
      size == 0 || (size == sizeof(StoredFile) && image->numClusters <= kMaxClusters &&
                    image->lastUsedClusterIdx < kMaxClusters &&
                    std::ranges::all_of(std::span(image->cluster, image->numClusters), WellFormed));
  if (!sound) {
    VEKT_TRACE(Cidcache, Debug, "Persisted zivu infomation not available");
    *image = {};
  }
  return image;
}

bool NameFits(const std::string& name) {
  if (name.size() <= kMaxClusterName) return true;
  VEKT_TRACE(Cidcache, Debug, "clusterName_: %s length is too long", name);
  return false;
}

StoredCluster* FindRecord(StoredFile& image, const std::string& name) {
  for (StoredCluster& record : std::span(image.cluster, image.numClusters)) {
    if (strncmp(record.clusterName, name.c_str(), kMaxClusterName) == 0) {
      VEKT_TRACE(Cidcache, Debug, "Found zivu cluster information for: %s", name);
      return &record;
    }
  }
  return nullptr;
}

StoredCluster* AssignRecord(StoredFile& image) {
  if (image.numClusters < kMaxClusters) return &image.cluster[image.numClusters++];
  StoredCluster* record = &image.cluster[image.lastUsedClusterIdx];
  image.lastUsedClusterIdx = (image.lastUsedClusterIdx + 1) % kMaxClusters;
  return record;
}

// The leading endpoints that one record has room for.
std::span<const ZivuEndpoint> Storable(const ZivuList& list) {
  size_t count = 0, addresses = 0;
  while (count < std::min(list.host.size(), ZivuTabSz) &&
         (addresses += list.host[count].ips.size()) <= kMaxAddresses) {
    ++count;
  }
  return std::span(list.host).first(count);
}

std::vector<IpAddr> AllAddresses(std::span<const ZivuEndpoint> endpoints) {
  std::vector<IpAddr> all;
  for (const ZivuEndpoint& endpoint : endpoints) {
    all.insert(all.end(), endpoint.ips.begin(), endpoint.ips.end());
  }
  return all;
}

}  // namespace

std::string GetTempPath() { return TempPath(); }

void SetTempPathForTesting(std::string path) { TempPath() = std::move(path); }

std::string UnreachableZivuFile::PathOf(bool shared) {
  const std::string directory = GetTempPath();
  return shared ? StringPrintf("%s/unreachableZivus", directory.c_str())
                : StringPrintf("%s/unreachableZivus.%d", directory.c_str(), getuid());
}

ZivuList UnreachableZivuFile::Read() const {
  const std::unique_ptr<StoredFile> image = GetPersistedZivuInfo(path_);
  const StoredCluster* record = NameFits(clusterName_) ? FindRecord(*image, clusterName_) : nullptr;
  if (record == nullptr) {
    VEKT_TRACE(Cidcache, Debug, "unreachableZivu info not available");
    return {};
  }
  ZivuList list{.numAdditionalIpPorts = record->numAdditionalIpPorts};
  const IpAddr* next = record->zivuIps;
  for (int i = 0; i < record->numZivus; ++i) {
    ZivuEndpoint& endpoint = list.host.emplace_back();
    endpoint.port = static_cast<int>(record->zivuPort[i]);
    endpoint.isValid = false;
    for (int k = 0; k < record->numIpsPerZivu[i]; ++k) endpoint.ips.push_back(*next++);
  }
  VEKT_TRACE(Cidcache, Debug, "Number of unreachable zivu ips: %d", next - record->zivuIps);
  VEKT_TRACE(Cidcache, Debug, "Number of additional ports: %d", list.numAdditionalIpPorts);
  return list;
}

bool UnreachableZivuFile::UnreachableZivuInfoChanged(const ZivuList& unreachable) const {
  const ZivuList old = Read();
  const std::vector<IpAddr> before = AllAddresses(old.host);
  const std::vector<IpAddr> now = AllAddresses(Storable(unreachable));
  if (old.numAdditionalIpPorts != unreachable.numAdditionalIpPorts) {
    VEKT_TRACE(Cidcache, Debug,
               "numAdditionalIpPorts mismatched need to persist to unreachableZivu");
  } else if (std::ranges::any_of(old.host, [](const auto& node) { return node.ips.empty(); })) {
    VEKT_TRACE(Cidcache, Debug,
               "numIpsPerZivu is 0 in oldzivuinfo. need to persist unreachableZivu");
  } else if (before.size() != now.size()) {
    VEKT_TRACE(Cidcache, Debug,
               "newzivu and oldzivu count mismatch need to persistunreachableZivu");
  } else if (!std::ranges::is_permutation(before, now)) {
    VEKT_TRACE(Cidcache, Debug, "new unreachable zivu entry found need to persist");
  } else {
    return false;
  }
  return true;
}

int UnreachableZivuFile::WriteZivuInfoToFile(const ZivuList& unreachable) const {
  if (!NameFits(clusterName_)) return ENAMETOOLONG;
  const std::unique_ptr<StoredFile> image = GetPersistedZivuInfo(path_);
  StoredCluster* record = FindRecord(*image, clusterName_);
  if (record == nullptr) record = AssignRecord(*image);

  *record = {};
  clusterName_.copy(record->clusterName, kMaxClusterName);
  record->numAdditionalIpPorts = unreachable.numAdditionalIpPorts;
  IpAddr* next = record->zivuIps;
  for (const ZivuEndpoint& endpoint : Storable(unreachable)) {
    record->numIpsPerZivu[record->numZivus] = static_cast<int32_t>(endpoint.ips.size());
    record->zivuPort[record->numZivus++] = endpoint.port;
    for (const IpAddr& ip : endpoint.ips) *next++ = ip;
  }

  const std::string_view bytes(reinterpret_cast<const char*>(image.get()), sizeof(StoredFile));
  const int err = ReplaceFile(path_, bytes, 0644);
  if (err != 0) VEKT_TRACE(Cidcache, Err, "Failed to write to file:%s err: %d", path_, err);
  return err;
}

int64_t UnreachableZivuFile::ModTime() const {
  struct stat status;
  return stat(path_.c_str(), &status) == 0 ? status.st_mtime : 0;
}

}  // namespace vekt::fs
