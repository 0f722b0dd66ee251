// A stand-in for the object store's cloud SDK: the four entry points that the client loads, over
// layouts that a test gives it. It counts the EC clients made and deleted, and fails on demand, so
// that a test sees what the client does with them. Built also without each entry point in turn.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tier/volumes/cloud_sdk.h"

namespace {

// An object of the erasure-coded tier: stripelet files of one size, back to back.
struct Object {
  uint64_t stripeletSize = 0;
  std::vector<vekt::fs::Fid> stripelets;
};

struct StandIn {
  std::mutex mutex;
  std::set<void*> clients;                          // Guarded by mutex.
  std::map<std::string, vekt::fs::VcdLoc> layouts;  // Guarded by mutex.
  std::map<std::string, Object> objects;            // Guarded by mutex.
  std::atomic<int> creates = 0;
  std::atomic<int> deletes = 0;
  std::atomic<int> badDeletes = 0;  // Of what it never made, or made and deleted already.
  std::atomic<bool> failCreates = false;
  std::atomic<void*> trace = nullptr;
  std::atomic<uint64_t> lastVolume = 0;
  std::atomic<uint32_t> lastColumns = 0;  // Data, parity and local parity, a byte each.
  std::atomic<uint32_t> lastDepth = 0;
};

StandIn& Sdk() {
  static StandIn* const sdk = new StandIn;
  return *sdk;
}

// What an EC client is here: the volume it was made for.
struct EcClient {
  uint64_t volId;
};

}  // namespace

extern "C" {

// The stand-in's own controls and counters, for tests.
__attribute__((visibility("default"))) void standInSdkFailCreates(bool fail) {
  Sdk().failCreates = fail;
}

__attribute__((visibility("default"))) void standInSdkCounts(int* creates, int* deletes,
                                                             int* badDeletes, int* live) {
  StandIn& sdk = Sdk();
  *creates = sdk.creates;
  *deletes = sdk.deletes;
  *badDeletes = sdk.badDeletes;
  std::lock_guard lock(sdk.mutex);
  *live = static_cast<int>(sdk.clients.size());
}

// What the last createECClient was given: the volume, the three column counts as bytes of one
// number (data lowest), and the stripe depth.
__attribute__((visibility("default"))) void standInSdkLastCreate(uint64_t* volId, uint32_t* columns,
                                                                 uint32_t* depth) {
  *volId = Sdk().lastVolume;
  *columns = Sdk().lastColumns;
  *depth = Sdk().lastDepth;
}

__attribute__((visibility("default"))) void* standInSdkTrace() { return Sdk().trace; }

__attribute__((visibility("default"))) void standInSdkSetLayout(const char* objectKey,
                                                                const vekt::fs::VcdLoc* loc) {
  std::lock_guard lock(Sdk().mutex);
  Sdk().layouts[objectKey] = *loc;
}

// The object `objectKey` is `count` stripelets of `stripeletSize` bytes; a range of it lies in the
// stripelet where it begins and, past that one's end, in the next.
__attribute__((visibility("default"))) void standInSdkSetObject(const char* objectKey,
                                                                uint64_t stripeletSize,
                                                                const vekt::fs::Fid* stripelets,
                                                                int count) {
  std::lock_guard lock(Sdk().mutex);
  Sdk().objects[objectKey] = Object{stripeletSize, {stripelets, stripelets + count}};
}

#ifndef VEKT_SDK_OMIT_initECClientGTrace
__attribute__((visibility("default"))) void initECClientGTrace(void* trace) { Sdk().trace = trace; }
#endif

#ifndef VEKT_SDK_OMIT_createECClient
__attribute__((visibility("default"))) void* createECClient(uint64_t volId, bool, uint8_t data,
                                                            uint8_t parity, uint8_t localParity,
                                                            uint32_t depth, uint32_t first,
                                                            uint32_t second, void* client) {
  StandIn& sdk = Sdk();
  sdk.lastVolume = volId;
  sdk.lastColumns = data | parity << 8 | localParity << 16;
  sdk.lastDepth = depth;
  if (sdk.failCreates || client == nullptr || first != 127 || second != 127) return nullptr;
  auto* made = new EcClient{volId};
  std::lock_guard lock(sdk.mutex);
  sdk.clients.insert(made);
  ++sdk.creates;
  return made;
}
#endif

#ifndef VEKT_SDK_OMIT_deleteECClient
__attribute__((visibility("default"))) void deleteECClient(void* ecClient) {
  StandIn& sdk = Sdk();
  std::lock_guard lock(sdk.mutex);
  if (sdk.clients.erase(ecClient) == 0) {
    ++sdk.badDeletes;
    return;
  }
  ++sdk.deletes;
  delete static_cast<EcClient*>(ecClient);
}
#endif

#ifndef VEKT_SDK_OMIT_getECObjectLocationInfo
__attribute__((visibility("default"))) int getECObjectLocationInfo(void* ecClient,
                                                                   const char* objectKey,
                                                                   uint32_t offset, uint32_t length,
                                                                   vekt::fs::VcdLoc* result) {
  StandIn& sdk = Sdk();
  std::lock_guard lock(sdk.mutex);
  if (sdk.clients.count(ecClient) == 0) return EBADF;
  if (const auto object = sdk.objects.find(objectKey); object != sdk.objects.end()) {
    const Object& o = object->second;
    *result = {};
    uint64_t at = offset;
    const uint64_t end = uint64_t{offset} + length;
    while (at < end) {
      const uint64_t k = at / o.stripeletSize;
      if (k >= o.stripelets.size() || result->numFrags == 2) return ERANGE;
      const uint64_t stop = std::min(end, (k + 1) * o.stripeletSize);
      vekt::fs::VcdLocFrag& frag = result->frags[result->numFrags++];
      frag.fid = o.stripelets[k];
      frag.off = at % o.stripeletSize;
      frag.len = static_cast<int32_t>(stop - at);
      at = stop;
    }
    return 0;
  }
  const auto layout = sdk.layouts.find(objectKey);
  if (layout == sdk.layouts.end()) return ENOENT;
  // A layout is handed out as it was given, however many fragments it claims.
  *result = layout->second;
  // The range is the caller's: fragments begin at its offset within the object.
  for (int i = 0; i < std::min<int>(result->numFrags, 2); ++i) {
    result->frags[i].off += offset;
    if (result->frags[i].len > 0 && static_cast<uint32_t>(result->frags[i].len) > length) {
      result->frags[i].len = static_cast<int32_t>(length);
    }
  }
  return 0;
}
#endif

}  // extern "C"
