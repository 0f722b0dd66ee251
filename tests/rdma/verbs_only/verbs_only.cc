// A stand-in for a host where only the verbs library is installed: the verbs functions that
// start-up looks up before the connection manager's, and nothing of the connection manager.
#include <cstddef>

#define VEKT_EXPORT __attribute__((visibility("default")))

extern "C" {
VEKT_EXPORT void* ibv_reg_mr() { return nullptr; }
VEKT_EXPORT int ibv_dereg_mr() { return 0; }
VEKT_EXPORT void* ibv_get_device_list() { return nullptr; }
VEKT_EXPORT void* ibv_create_comp_channel() { return nullptr; }
VEKT_EXPORT int ibv_destroy_comp_channel() { return 0; }
VEKT_EXPORT void* ibv_create_cq() { return nullptr; }
VEKT_EXPORT int ibv_query_device() { return 0; }
}
