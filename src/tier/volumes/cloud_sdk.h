// The object store's cloud SDK, a library that the maker installs beside ours and that the
// object-store server lets us load. With it a volume on an erasure-coded tier is read without its
// tiering gateway. Its interface is C and binds any library put in its place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "cluster/fid.h"
#include "vekt/export.h"

namespace vekt::fs {

// Where `getECObjectLocationInfo` says an object range lies: shared with the gateway's code, so
// the layout is the library's ABI.
struct VcdLocFrag {
  Fid fid;
  uint64_t off;
  int32_t len;
  uint64_t cookie;
};

struct VcdLoc {
  VcdLocFrag frags[2];
  uint8_t numFrags;  // The first `numFrags` of `frags` are valid: 0 to 2.
  bool isCorrupted;
};

static_assert(sizeof(VcdLocFrag) == 40 && offsetof(VcdLocFrag, off) == 16 &&
              offsetof(VcdLocFrag, cookie) == 32);
static_assert(sizeof(VcdLoc) == 88 && offsetof(VcdLoc, numFrags) == 80);

extern "C" {
using init_ec_client_gtrace_fn = void (*)(void* trace);
// The last argument is the client that asks.
using create_ec_client_fn = void* (*)(uint64_t volId, bool wireSecurity, uint8_t dataColumns,
                                      uint8_t parityColumns, uint8_t localParityColumns,
                                      uint32_t stripeDepthBytes, uint32_t, uint32_t, void* client);
using delete_ec_client_fn = void (*)(void* ecClient);
using get_object_location_info_fn = int (*)(void* ecClient, const char* objectKey, uint32_t offset,
                                            uint32_t length, VcdLoc* result);
}

// The library's entry points, process-wide. Filled at most once, by Load; read by every client's
// volume cache. Thread-safe.
class VEKT_EXPORT CloudSdk {
 public:
  // The one table of the process.
  static CloudSdk& Get();

  // Loads the library from `$VEKT_HOME/lib` the first time it is called, and gives the library
  // our trace facility; later calls do nothing. Reads from tiers then go through the gateway
  // unless all four entry points were found.
  void Load();
  // The same from `path`, for a program that has its own copy (tests load the team's stand-in).
  void LoadFrom(const std::string& path);

  // All four entry points were found.
  bool loaded() const { return state_.load(std::memory_order_acquire) == State::kLoaded; }
  // No load has failed, so tiered volumes may still be read directly.
  bool usable() const { return state_.load(std::memory_order_acquire) != State::kFailed; }

  // Null until loaded.
  create_ec_client_fn createECClient() const { return loaded() ? create_ : nullptr; }
  delete_ec_client_fn deleteECClient() const { return loaded() ? delete_ : nullptr; }
  get_object_location_info_fn getObjectLocationInfo() const;

  // For tests of the loader: forgets what was loaded (the library itself stays mapped).
  void ResetForTest();

  // Library paths longer than this are not loaded.
  static constexpr size_t kMaxPathLength = 255;

 private:
  enum class State { kNotLoaded, kLoaded, kFailed };

  State LoadLocked(const std::string& path);

  std::mutex loadMtx_;  // Serialises loads.
  std::atomic<State> state_ = State::kNotLoaded;
  // Written once before state_ becomes kLoaded, then only read.
  create_ec_client_fn create_ = nullptr;
  delete_ec_client_fn delete_ = nullptr;
  get_object_location_info_fn locate_ = nullptr;
};

}  // namespace vekt::fs
