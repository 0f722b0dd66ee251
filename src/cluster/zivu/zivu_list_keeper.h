#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "cluster/zivu/unreachable_file.h"
#include "cluster/zivu/zivu_list.h"
#include "vekt/export.h"

namespace vekt::fs {

class ZivuClient;
class ZivuTable;
struct ZivuIpPortInfo;
namespace zivu {
class ContainerRootLookupRequest;
}

// Set by the host-statistics service when it embeds the library: it writes the shared file itself.
extern VEKT_EXPORT bool isHostStats_;
// Becomes true once a start-up has moved nodes back because the file listed them.
extern VEKT_EXPORT std::atomic<bool> zivu_flag;

// Fills in what every root lookup says about this client's abilities.
void AddSupportedFeatures(zivu::ContainerRootLookupRequest* request);

// Keeps a ZivuTable in step with the cluster: from the configured nodes at first, then from the
// lists in ZIVU's replies and from an edited cluster list file. Thread-safe; may block on requests
// and files.
class ZivuListKeeper {
 public:
  using Observer = std::function<void(const ZivuList&)>;

  ZivuListKeeper(ZivuClient& zivu, ZivuTable& table) : zivu_(zivu), table_(table) {}

  // `observer` is told of every list received. Set before the first request.
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  // Builds the first table, with the nodes that an earlier process found unreachable last.
  void InitZivuBindings(const ZivuIpPortInfo& configured);

  // The kinds of address in `reply` that the cluster list names, as an IPType.
  int GetClientClass(const zivu::ContainerRootLookupResponse& reply) const;

  // Installs the nodes of `reply`. The result is that of recording the unreachable ones; the table
  // is replaced either way.
  int ProcessZIVUIPs(const zivu::ContainerRootLookupResponse& reply, int ipClass);

  // These three read the cluster's line again, and return whether that gave the table a new node.
  // The first looks at the file every ten minutes unless `now`; the second looks at once, and also
  // reads a file unchanged since a reread over ten minutes ago; the third reads in any case.
  bool RereadIfEdited(bool now);
  bool RereadIfEditedOrOld();
  bool rereadZivuInfo();

  // Whether RereadIfEdited(now) would look at the file, which takes no lock and no I/O to tell.
  bool MayReread(bool now) const;

  // UpdateZivuInfoFile by one thread at a time, unless the list is less than 30 seconds old.
  void UpdateZivuInfo();
  void NoteListIsFresh();

  // Asks ZIVU for its nodes and installs them.
  int UpdateZivuInfoFile();

  int64_t ZivuInfoFileModTime() const { return File().ModTime(); }

 private:
  UnreachableZivuFile File() const;
  void InitUnreachableZivus(const ZivuList& unreachable);
  int PersistUnreachableZivus(const ZivuList& list);
  int AskHoststatsToPersist();
  bool NeedRereadZivuInfo(bool checkRereadTimeout);
  bool AddNodesFromClusterList();

  ZivuClient& zivu_;
  ZivuTable& table_;
  Observer observer_;
  std::atomic<int> additionalNumIpPorts_ = 0;
  std::atomic<uint64_t> zivuConfLastCheckedTime_ = 0;  // CoarseMonotonicSeconds.

  std::mutex installMutex_;  // Keeps the table, the observer and the file on the same list.

  std::mutex mutex_;  // Guards the rest; never held across a request.
  bool rereadingZivuInfo_ = false;
  uint64_t zivuConfLastReReadTime_ = 0;  // CoarseMonotonicSeconds.
  int64_t zivuConfFileLastMtime_ = -1;
  std::thread::id updater_;  // The thread inside UpdateZivuInfo's request, if any.
  std::condition_variable zivuInfoUpdateCond_;
  uint64_t zivuInfoUpdatedTime_ = 0;  // MonotonicMillis.
};

}  // namespace vekt::fs
