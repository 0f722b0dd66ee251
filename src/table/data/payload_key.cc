/*
 * Chooses the key for a call's row data and seals the rows under it. SealForTry asks PayloadKeyFor
 * for a key, which hops to the binding's RPC thread. WantsSealing is left to the caller:
 * SealForTry does not check it.
 */
#include "table/data/payload_key.h"

#include <optional>
#include <span>

#include "cluster/client_core.h"
#include "file/inode/inode.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/front/thr_work_area.h"
#include "security/key_material.h"
#include "table/data/sealed_payload.h"
#include "table/data/table_ref.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The binding's keys change on its RPC thread alone, so they are read there.
struct KeyRead : RpcThrWorkArea {
  using RpcThrWorkArea::RpcThrWorkArea;

  static void Run(void* arg, int /*err*/) {
    KeyRead& read = OperationOf<KeyRead>(arg);
    // Copied while still on the RPC thread, so the waiter does not touch the binding's own string.
    if (const std::string* key = read.binding->sessionKeys_.GetSessionKey()) read.key = *key;
    // Last, because `read` is on the waiter's stack and may be gone once it wakes.
    Wakeup(arg, 0);
  }

  std::optional<std::string> key;
};

}  // namespace

std::string PayloadKeyFor(RpcBinding* binding) {
  if (binding != nullptr) {
    KeyRead read(binding);
    (void)read.ScheduleOnServerThreadAndWait(KeyRead::Run);
    // The wait's result is not needed: without a key set, the random one below serves.
    if (read.key) return std::move(*read.key);
  }
  Key fresh;
  KeyMaterial::GenerateRandomKey(&fresh);
  return fresh.key();
}

bool WantsSealing(ClientCore& core, const TableRef& table) {
  return core.dataSecurityOn() && table.inode.IsWireSecurityEnabled();
}

int SealForTry(SealedPayload& payload, RpcBinding* binding, const char* who) {
  // A retry ends here, before the hop to the RPC thread.
  if (payload.sealed()) return 0;
  if (const int err = payload.Seal(PayloadKeyFor(binding))) return err;
  const std::span<const iovec> rows = payload.rows();
  VEKT_TRACE(Table, Debug,
             "%s: Sending encrypted data of length %lld in %lld iovecs, with encrypted length "
             "%lld, using %lld iovecs, using a key of length %lld",
             who, SealedPayload::PlainLength(rows), rows.size(), payload.encryptedLength(),
             payload.ToSend().size(), payload.key().size());
  return 0;
}

}  // namespace vekt::fs
