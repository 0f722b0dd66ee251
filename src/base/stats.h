#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/stat_counters.h"

namespace vekt::fs {

enum StatsProcessId : int32_t {
  StatsProcessIdFSRV,
  StatsProcessIdHoststats,
  StatsProcessIdNFS,
  StatsProcessIdFuse,
  StatsProcessIdClient,
  StatsProcessIdDBGateway,
  StatsProcessIdVistaron,
  StatsProcessIdQuib,  // The viewer: attaches read-only and leaves no entry.
  StatsProcessIdFERRYGateway,
  StatsProcessIdCORRA,
  StatsProcessIdMax,
};

inline constexpr const char* statsProcNames[StatsProcessIdMax] = {
    "FSRV", "HSTATS", "NFS", "FUSE", "CLNT", "DBGW", "VIST", "QUIB", "FERRYGW", "CORRA"};

// The last process of one kind that attached.
struct StatsProcessInfo {
  char procName[8];
  int32_t pid;
  uint64_t startTime;
};

// The counters that a node's processes publish in System V shared memory. Anyone may be able to
// write the segment, so nothing read from it may serve as an index or a pointer.
struct Stats {
  // A section whose counters another program defines.
  template <size_t Bytes>
  using Section = StatCounter[Bytes / sizeof(StatCounter)];

  // Each of these four enters the calling process in the block and leaves it mapped for good. On
  // failure they say why on standard error and return null.

  // Keeps the contents of a segment that is large enough, and replaces one that is not.
  static Stats* CreateShm(int key, int size, StatsProcessId kind, uint16_t mode);
  static Stats* AttachShm(int shmid, StatsProcessId kind);
  static Stats* AttachShm(int key, int size, StatsProcessId kind);
  // A segment that tools attach by id and that goes away with its last user.
  static Stats* CreateAnonymousShm(int size, int* shmid, StatsProcessId kind);

  static void FillProcessInfo(Stats* stats, StatsProcessId kind);

  // The file server's configured port, which is the key of the node's segment. Says which on a line
  // of standard error: the library's host may use its standard output for its own.
  static int GetFsrvPort();

  // Creates the segment if need be. A null name or a mode of 0 leaves that attribute alone.
  [[nodiscard]] static int ShmChangePerms(int key, size_t size, uint32_t mode, const char* user,
                                          const char* group);

  StatsProcessInfo attachedProcesses[StatsProcessIdMax];
  int32_t lastPid;
  Section<232> nfs;
  ClientStats client;
  Section<72> gateway;
  Section<408> ferrygateway;
  DiskStats disk;
  MemStats mem;
  NetwStats netw;
  TaskTrackerStats tt;
  FsAddStats fsadd;
  LoadStats load;
  Section<16> swap;
  LocalDiskStats localdisk;
  Section<24> cpuConfiguration;
  CpuStats cpu;
  RpcStats rpc;
  Section<1872> fs;
  Section<64> alloc;
  Section<152> cache;
  Section<168> cleaner;
  Section<152> io;
  Section<64> log;
  Section<80> btree;
  Section<104> resync;
  Section<896> db;
  Section<112> dbrepl;
  Section<56> runnel;
  Section<40> tier;
  Section<64> vcdStats;
  Section<88> hb;
  CorraStats corra;
};

// A daemon's registration publishes its blocks, one for each dispatch instance, for the rest of the
// process's life. These three are thread-safe.
void SetServerStats(std::span<Stats> blocks);

// Instance 0's published block, or null.
Stats* serverStats();

// Where an instance counts. Never null: without a published block it is one in private memory.
Stats* ServerStats(int instanceId);

}  // namespace vekt::fs
