/*
 * Checks memory registration and library loading through the global table of verbs function
 * pointers. The first test swaps one pointer for a recorder, lets a region register one buffer
 * with a sparse array of devices, and puts the pointer back before it judges the result. The
 * second fills the table from shared libraries, trying the loads that must fail first.
 */
#include "rdma/memory/memory_region.h"

#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <cerrno>
#include <map>

#include "rdma/server/rdma_device.h"
#include "rdma/verbs/verbs_table.h"

namespace vekt::fs {
namespace {

// Registrations as a device would hand them out; a protection domain in `refused` fails them.
struct Registrar {
  static ibv_mr* Register(ibv_pd* pd, void* addr, size_t length, int access) {
    if (refused == pd) {
      errno = ENOMEM;
      return nullptr;
    }
    // The entry is made before the size is read, so the first key is 101 and the second 102. A map
    // keeps its elements in place, so pointers handed out earlier stay good.
    ibv_mr& mr = made[pd];
    mr = ibv_mr{.pd = pd,
                .addr = addr,
                .length = length,
                .lkey = 100u + static_cast<uint32_t>(made.size())};
    seenAccess = access;
    return &mr;
  }
  static inline std::map<ibv_pd*, ibv_mr> made;
  static inline ibv_pd* refused = nullptr;
  static inline int seenAccess = 0;
};

TEST(RdmaMemoryRegion, RegistersWithEachSetUpDeviceAndSurvivesAFailure) {
  auto* saved = _ibv_reg_mr;
  _ibv_reg_mr = &Registrar::Register;
  ibv_pd pds[4]{};
  RdmaDevice devices[kMaxRdmaDevices] = {};
  for (int i : {0, 2, 3}) {
    devices[i].devId = static_cast<uint32_t>(i);
    devices[i].pd = &pds[i];
  }
  Registrar::refused = &pds[3];
  char range[8192];
  RdmaMemoryRegion region;
  region.Init(nullptr, devices, range, sizeof(range),
              IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ);
  // Put back before the first assertion: a failed ASSERT returns at once and would leave the fake
  // in the table for the next test.
  _ibv_reg_mr = saved;

  for (int i : {0, 2}) {
    ASSERT_NE(region.maps[i].curr, nullptr) << i;
    EXPECT_EQ(region.maps[i].curr->addr, range);
    EXPECT_EQ(region.maps[i].curr->length, sizeof(range));
    EXPECT_EQ(region.maps[i].devId, static_cast<uint32_t>(i));
    EXPECT_EQ(region.maps[i].pd, &pds[i]);
  }
  // The device that failed its set-up is skipped; the one whose registration failed keeps none.
  EXPECT_EQ(region.maps[1].pd, nullptr);
  EXPECT_EQ(region.maps[1].curr, nullptr);
  EXPECT_EQ(region.maps[3].pd, &pds[3]);
  EXPECT_EQ(region.maps[3].curr, nullptr);
  // Local write is 1 and remote read is 4; a refused call returns before it records anything.
  EXPECT_EQ(Registrar::seenAccess, 5);
  EXPECT_EQ(region.len, sizeof(range));
}

TEST(LoadRdmaLibraries, FillsEveryFunctionOrNone) {
  EXPECT_FALSE(LoadRdmaLibraries("libvekt-no-such-verbs.so.1"));
  EXPECT_EQ(_ibv_reg_mr, nullptr);
  EXPECT_EQ(_rdma_get_dst_port, nullptr);
  // A library that loads but lacks the functions leaves the table empty too.
  EXPECT_FALSE(LoadRdmaLibraries("libc.so.6", "libc.so.6"));
  EXPECT_EQ(_ibv_get_device_list, nullptr);
  ASSERT_TRUE(LoadRdmaLibraries());
  EXPECT_NE(_ibv_reg_mr, nullptr);
  EXPECT_NE(_rdma_create_event_channel, nullptr);
  EXPECT_NE(_rdma_get_dst_port, nullptr);
}

}  // namespace
}  // namespace vekt::fs
