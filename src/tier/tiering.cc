#include "tier/tiering.h"

#include "cluster/client_core.h"
#include "table/tables.h"
#include "tier/volumes/cloud_sdk.h"

namespace vekt::fs {

Tiering::Tiering(ClientCore& core, Tables& tables)
    : volCache_(core, tables.tableOpener()), gateways_(core.GetCidCache(), volCache_) {}

void Tiering::InitForVcdReads() { CloudSdk::Get().Load(); }

int Tiering::StartTiering(void* client) {
  volCache_.Init(client);
  return 0;
}

}  // namespace vekt::fs
