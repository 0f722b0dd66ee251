/*
 * Opens the two libraries, looks up each function of the header's list by name, and sets the
 * global pointers only after the whole list has resolved.
 */
#include "rdma/verbs/verbs_table.h"

#include <dlfcn.h>

#include <cstring>
#include <type_traits>

#include "rdma/trace/rdma_trace.h"

namespace vekt::fs {

bool LoadRdmaLibraries(const char* verbsLibrary, const char* cmLibrary) {
  // The handles are kept for the life of the process: the pointers outlive any caller.
  void* verbs = dlopen(verbsLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (verbs == nullptr) {
    RdmaTrace(Err, "Could not load %s: %s", verbsLibrary, dlerror());
    return false;
  }
  void* cm = dlopen(cmLibrary, RTLD_NOW | RTLD_GLOBAL);
  if (cm == nullptr) {
    RdmaTrace(Err, "Could not load %s: %s", cmLibrary, dlerror());
    dlclose(verbs);
    return false;
  }
  // Addresses gather here first, so that one missing name leaves every global pointer as it was.
  struct Resolved {
#define VEKT_RDMA_FIELD(name) decltype(&::name) name = nullptr;
    VEKT_RDMA_FUNCTIONS(VEKT_RDMA_FIELD)
#undef VEKT_RDMA_FIELD
  } resolved;
  bool complete = true;
  auto resolve = [&](auto& slot, const char* name) {
    // The prefix picks the library: ibv_reg_mr is sought in verbs, rdma_bind_addr in cm.
    void* handle = strncmp(name, "ibv_", 4) == 0 ? verbs : cm;
    void* address = dlsym(handle, name);
    if (address == nullptr) {
      RdmaTrace(Err, "Could not resolve %s", name);
      // The search goes on after a miss, so one run traces every missing name.
      complete = false;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
  };
#define VEKT_RDMA_RESOLVE(name) resolve(resolved.name, #name);
  VEKT_RDMA_FUNCTIONS(VEKT_RDMA_RESOLVE)
#undef VEKT_RDMA_RESOLVE
  if (!complete) {
    dlclose(cm);
    dlclose(verbs);
    return false;
  }
#define VEKT_RDMA_STORE(name) _##name = resolved.name;
  VEKT_RDMA_FUNCTIONS(VEKT_RDMA_STORE)
#undef VEKT_RDMA_STORE
  return true;
}

}  // namespace vekt::fs
