/*
 * Opens the SDK library at run time, looks up its C entry points by name and keeps them for the
 * process. A load runs under loadMtx_ and ends with a release store of state_, so a thread whose
 * acquire load sees kLoaded also sees the pointers written before it. The first outcome sticks:
 * after a failure, later loads return at once and the accessors keep giving null.
 */
#include "tier/volumes/cloud_sdk.h"

#include <cstdio>

#include "base/files.h"
#include "base/shared_library.h"
#include "trace/gtrace.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr char kLibrary[] = "libVektCloudSdk.so";

// `label` names the entry point in the failure's trace.
template <typename Fn>
Fn Resolve(void* library, const char* symbol, const char* label, const std::string& path) {
  void* address = utils::ResolveFunction(library, symbol);
  if (address == nullptr) {
    VEKT_TRACE(Cidcache, Err, "symbol %s not found in library %s\n", symbol, path);
    fflush(stderr);
    VEKT_TRACE(Cidcache, Err, "Failed to load %s symbol from %s", label, kLibrary);
  }
  return reinterpret_cast<Fn>(address);
}

}  // namespace

CloudSdk& CloudSdk::Get() {
  // Never destroyed: a client may look at it while the process exits.
  static CloudSdk* const sdk = new CloudSdk;
  return *sdk;
}

void CloudSdk::Load() { LoadFrom(VektHomePath("/lib/libVektCloudSdk.so")); }

void CloudSdk::LoadFrom(const std::string& path) {
  std::lock_guard lock(loadMtx_);
  // Relaxed is enough here because state_ changes only under loadMtx_, which this thread holds.
  if (state_.load(std::memory_order_relaxed) != State::kNotLoaded) return;
  const State state = LoadLocked(path);
  if (state != State::kLoaded) {
    VEKT_TRACE(Cidcache, Info, "Falling back to read using FERRYGateway for EC tiered data");
  }
  state_.store(state, std::memory_order_release);
}

CloudSdk::State CloudSdk::LoadLocked(const std::string& path) {
  // The path is never cut: a shortened one could name another library.
  if (path.size() > kMaxPathLength) {
    VEKT_TRACE(Cidcache, Err, "Failed to load the library %s, errno %s \n", path, "path too long");
    return State::kFailed;
  }
  void* library = utils::LoadSO(path);
  if (library == nullptr) {
    VEKT_TRACE(Cidcache, Err, "Failed to load the library %s, errno %s \n", path, "cannot open");
    return State::kFailed;
  }
  VEKT_TRACE(Cidcache, Info, "Loaded the library %s\n", path);
  const auto initTrace =
      Resolve<init_ec_client_gtrace_fn>(library, "initECClientGTrace", "initECClientGTrace", path);
  if (initTrace == nullptr) return State::kFailed;
  // The trace facility goes in before the other symbols are looked up, so it has been handed over
  // even when one of those turns out to be missing.
  initTrace(&GT());
  create_ = Resolve<create_ec_client_fn>(library, "createECClient", "createECClient", path);
  delete_ = Resolve<delete_ec_client_fn>(library, "deleteECClient", "deleteECClient", path);
  locate_ = Resolve<get_object_location_info_fn>(library, "getECObjectLocationInfo",
                                                 "getObjectLocationInfo", path);
  // Checked after all three lookups, so each missing symbol gets its own trace. Pointers that were
  // found stay set on failure, but loaded() hides them.
  if (create_ == nullptr || delete_ == nullptr || locate_ == nullptr) return State::kFailed;
  VEKT_TRACE(Cidcache, Info,
             "Successfully loaded libVektCloudSdk and required symbols for direct tiered read");
  return State::kLoaded;
}

get_object_location_info_fn CloudSdk::getObjectLocationInfo() const {
  if (!loaded()) {
    VEKT_TRACE(Cidcache, Err, "getObjectLocationInfoFn_ not initialized");
    return nullptr;
  }
  return locate_;
}

void CloudSdk::ResetForTest() {
  std::lock_guard lock(loadMtx_);
  // The state goes back first, so loaded() is already false when the pointers are cleared.
  state_.store(State::kNotLoaded, std::memory_order_release);
  create_ = nullptr;
  delete_ = nullptr;
  locate_ = nullptr;
}

}  // namespace vekt::fs
