// The range of the process's memory that peers may read or write directly: registered once with
// every device the server has set up, one registration per device.
#pragma once

#include <cstddef>
#include <cstdint>

struct ibv_pd;
struct ibv_mr;

namespace vekt::fs {

struct RdmaServer;
struct RdmaDevice;
class RdmaSegmentInfo;

inline constexpr int kMaxRdmaDevices = 16;

struct MemoryMap {
  uint32_t devId = 0;
  ibv_pd* pd = nullptr;
  ibv_mr* prev = nullptr;  // The registration that the last refresh replaced.
  ibv_mr* curr = nullptr;  // The registration in force; null when it failed.
};

struct RdmaMemoryRegion {
  // Registers [start, start + len) with each device of `devices` that has a protection domain. A
  // device whose registration fails keeps a null `curr`; the others are still registered.
  // A second Init withdraws the registrations of the first.
  void Init(RdmaServer* server, const RdmaDevice* devices, void* start, size_t len, int access);
  // Withdraws every registration and empties the region. The devices must still be set up.
  void DeInit();

  // Registers the range again on every device: the registration in force becomes `prev`, still
  // valid for work that uses its keys, and the one it replaces is withdrawn. A device whose
  // registration fails keeps a null `curr`. Nothing in the library calls it; its caller keeps it
  // from running while the server's queue reads the maps.
  void RefreshMemoryMap();
  // Gives the segment the remote key of its device's registration in force; a segment without a
  // device, or whose device has none, is left as it is.
  void FillRkey(RdmaSegmentInfo* rsi) const;

  RdmaServer* rdmaServer = nullptr;
  void* start = nullptr;
  size_t len = 0;
  int access = 0;
  MemoryMap maps[kMaxRdmaDevices];
};

}  // namespace vekt::fs
