#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/containers/address_plan.h"

namespace vekt::fs {

class ServerTable;
struct CidCacheEntry;
namespace zivu {
class ContainerInfo;
}

// What PopulateEntry needs to know of the client and of its caller.
struct PopulateContext {
  const std::string& clusterName;
  AddressPolicy addresses;
  std::string_view topology;  // The client's own; empty when unknown.
  int sparedServer = 0;       // A slot that must never be invalidated.
  // Gives a server a new slot when the record's connections are not exactly the known ones.
  bool compareServerBindings = true;
  const char* caller = "";
};

// Whether `cinfo` names a server with an address, and a master if `isUpdate`. Traces why not.
bool checkCInfoSanity(uint32_t cid, const zivu::ContainerInfo& cinfo, bool isUpdate);

// Sets the servers, master, kind, volume and age of `entry` from `cinfo`, adding the servers that
// are new to `servers`. The caller holds the container table's lock.
void PopulateEntry(CidCacheEntry* entry, ServerTable* servers, const zivu::ContainerInfo& cinfo,
                   const PopulateContext& context);

}  // namespace vekt::fs
