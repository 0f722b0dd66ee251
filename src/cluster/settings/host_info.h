// What the client asks about the machine it runs on. Any thread.
#pragma once

#include <cstdint>

#include "base/ip_addr.h"

namespace vekt::fs {

class ListInterfaceInfo;

// Rounded to the nearest MiB; 0 if the system will not tell.
int64_t GetPhysMemMb();

// Whether a file server or an NFS server, and so the host-statistics service, is installed here.
bool IsHostStatsLocal();

// Appends the IPv4 alias interfaces: those of the object store if `s3Vip`, else all the others.
void GetVipInterfaces(ListInterfaceInfo* list, bool s3Vip);

// The time of day as requests carry it: seconds, and units of 100 microseconds.
void GetTime(uint32_t* sec, uint32_t* husec);

// How the servers tell this process from other clients.
struct ClientIds {
  IpAddr clientIp;
  uint64_t readaheadClientId = 0;
  uint64_t scanaheadClientId = 0;  // Each scanner fills in the low 16 bits.
};

// Set once, by start-up, before any client exists.
void SetClientAddress(const IpAddr& ip);
const ClientIds& ProcessClientIds();

}  // namespace vekt::fs
