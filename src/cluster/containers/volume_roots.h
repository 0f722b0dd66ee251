#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vekt::fs {

class AttrMsg;
class ContainerSource;
class FidMsg;
class ZivuClient;
namespace zivu {
class ContainerRootLookupRequest;
class ContainerRootLookupResponse;
}  // namespace zivu

// A volume to enter, and the link that leads there.
struct VolumeLink {
  std::string_view volname;
  int vtype = 0;                  // A VolLinkAttributeType: which copy of the volume is wanted.
  const AttrMsg* attr = nullptr;  // Of the link. A change of its time refreshes the cached root.
  const FidMsg* parent =
      nullptr;  // The link's directory. A default link in a mirror finds mirrors.
};

// Finds the root container of a volume. Thread-safe; blocks on a miss.
class VolumeRoots {
 public:
  VolumeRoots(ContainerSource& source, ZivuClient& zivu) : source_(source), zivu_(zivu) {}

  // Sets `*fromVolCache`, if given, when ZIVU was not asked.
  [[nodiscard]] int GetCidForVolume(const VolumeLink& link, uint32_t* volcid,
                                    bool* fromVolCache = nullptr) {
    return Find(link, /*startingUp=*/false, volcid, fromVolCache);
  }

  // Of the cluster's coordination service, as the last root lookup that carried it said.
  std::string zkConnectString() const;

 protected:
  // The first lookup also learns the ZIVU nodes, the client's class and the connect string.
  [[nodiscard]] int GetCidForRootVolume(std::string_view volname, uint32_t* volcid);
  void SetDontCache(bool dontCache) { dontCache_ = dontCache; }

 private:
  int Find(const VolumeLink& link, bool startingUp, uint32_t* volcid, bool* fromVolCache);
  int Ask(zivu::ContainerRootLookupRequest& request, int vtype, bool startingUp, uint32_t* volcid);
  void LearnAboutCluster(const zivu::ContainerRootLookupResponse& reply, bool startingUp);

  ContainerSource& source_;
  ZivuClient& zivu_;
  bool dontCache_ = true;  // Set at start-up.

  mutable std::mutex mutex_;
  std::string zkConnectString_;  // Guarded by mutex_.
};

}  // namespace vekt::fs
