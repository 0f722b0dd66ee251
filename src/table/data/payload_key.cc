#include "table/data/payload_key.h"

#include <optional>

#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/thr_work_area.h"
#include "security/key_material.h"

namespace vekt::fs {
namespace {

// The binding's keys change on its RPC thread alone, so they are read there.
struct KeyRead : RpcThrWorkArea {
  using RpcThrWorkArea::RpcThrWorkArea;

  static void Run(void* arg, int /*err*/) {
    KeyRead& read = OperationOf<KeyRead>(arg);
    if (const std::string* key = read.binding->sessionKeys_.GetSessionKey()) read.key = *key;
    Wakeup(arg, 0);
  }

  std::optional<std::string> key;
};

}  // namespace

std::string PayloadKeyFor(RpcBinding* binding) {
  if (binding != nullptr) {
    KeyRead read(binding);
    (void)read.ScheduleOnServerThreadAndWait(KeyRead::Run);
    if (read.key) return std::move(*read.key);
  }
  Key fresh;
  KeyMaterial::GenerateRandomKey(&fresh);
  return fresh.key();
}

}  // namespace vekt::fs
