/*
 * Lays out groups of 64-bit atomic counters as plain structs in which the order of the members is
 * the format. A counter's offset is 8 times the number of counters before it, whether they are
 * declared singly, in a comma list or as arrays. Inserting, removing or swapping one therefore
 * shifts what other processes read, with no error at compile time.
 */
#pragma once

#include <atomic>
#include <cstdint>

// The sections of the statistics block that this library writes or reads. Tools in other processes
// find each counter by its offset, so none may move.

namespace vekt::fs {

using StatCounter = std::atomic<uint64_t>;
// The size keeps offsets at multiples of 8. Lock-free matters across processes: an atomic built on
// a lock would keep that lock in one process's own memory, where the others could not honour it.
static_assert(sizeof(StatCounter) == 8 && StatCounter::is_always_lock_free);

// 79 counters, 632 bytes; getrpcsinprogress, with five before it, is at offset 40. Groups differ
// in length (scan has four counters, cfscan two), so no fixed stride leads from one operation to
// the next. The values are unsigned: taking one from an in-progress count of 0 wraps to 2^64 - 1.
struct ClientStats {
  StatCounter rpcsinprogress;
  StatCounter totalrpcscompleted;
  StatCounter stgaalloc;
  StatCounter mtgaalloc;
  StatCounter aafree;
  StatCounter getrpcsinprogress;
  StatCounter getrpcscompleted;
  StatCounter getnumrows;
  StatCounter multitabletgetrpcsinprogress;
  StatCounter multitabletgetrpcscompleted;
  StatCounter multitabletgetnumrows;
  StatCounter putrpcsinprogress;
  StatCounter putrpcscompleted;
  StatCounter putnumrows;
  StatCounter scanrpcsinprogress;
  StatCounter scanrpcscompleted;
  StatCounter scannumrows;
  StatCounter scannumrowsprocessed;
  StatCounter incrrpcsinprogress;
  StatCounter incrrpcscompleted;
  StatCounter incrnumrows;
  StatCounter apprpcsinprogress;
  StatCounter apprpcscompleted;
  StatCounter appnumrows;
  StatCounter cfscanrpcsinprogress;
  StatCounter cfscanrpcscompleted;
  StatCounter schemarpcsinprogress;
  StatCounter schemarpcscompleted;
  StatCounter thrpoolsize;
  StatCounter highprithrpoolsize;
  StatCounter writequeuesize;
  StatCounter numtabletentriesfetched;
  StatCounter numindexrowencodercr;
  StatCounter numindexrowencoderdel;
  StatCounter fsrpcsinprogress;
  StatCounter fsrpcscompleted;
  StatCounter writerpcsinprogress;
  StatCounter writerpcscompleted;
  StatCounter fsrvRdmaWriteReq;
  StatCounter fsrvRdmaWriteResp;
  StatCounter fsrvRdmaWriteSize;
  StatCounter fsrvWriteSize;
  StatCounter readrpcsinprogress;
  StatCounter readrpcscompleted;
  StatCounter fsrvRdmaReadReq;
  StatCounter fsrvRdmaReadResp;
  StatCounter fsrvRdmaReadSize;
  StatCounter fsrvReadSize;
  StatCounter createrpcsinprogress;
  StatCounter createrpcscompleted;
  StatCounter unlinkrpcsinprogress;
  StatCounter unlinkrpcscompleted;
  StatCounter pathwalkrpcsinprogress;
  StatCounter pathwalkrpcscompleted;
  StatCounter getattrrpcsinprogress;
  StatCounter getattrrpcscompleted;
  StatCounter setattrrpcsinprogress;
  StatCounter setattrrpcscompleted;
  // Completed comes before in progress here, unlike in the neighbouring pairs. Swapping them to
  // match would exchange the two numbers for whoever reads by offset.
  StatCounter messagefetchrpcscompleted;
  StatCounter messagefetchrpcsinprogress;
  StatCounter zsiputrpcsinprogress;
  StatCounter zsiputrpcscompleted;
  StatCounter zsicheckandputrpcsinprogress;
  StatCounter zsicheckandputrpcscompleted;
  StatCounter kvstorescaninprogress;
  StatCounter kvstorescancompleted;
  StatCounter ferrygwrpcsinprogress;
  StatCounter ferrygwrpcscompleted;
  StatCounter newcidtaskrpcsinprogress;
  StatCounter newcidtaskrpcscompleted;
  StatCounter cidtaskstatusrpcsinprogress;
  StatCounter cidtaskstatusrpcscompleted;
  StatCounter aborttaskrpcsinprogress;
  StatCounter aborttaskrpcscompleted;
  StatCounter allocvouchersrpcsinprogress;
  StatCounter allocvouchersrpcscompleted;
  StatCounter freevouchersrpcsinprogress;
  StatCounter freevouchersrpcscompleted;
  StatCounter clientNumVcdLocations;
};

struct RdmaStats {
  StatCounter callsMade, bytesRecd, bytesSent;
  StatCounter numConnects, numDisconnects, numRejects;
  StatCounter numAddrResolved, numRouteResolved, numConnectRequest, numConnectEstablished;
};

// 23 counters, 184 bytes: nine single ones, then err at 72, reserved at 88 and rdma at 104. A
// counter added to RdmaStats makes this struct longer too.
struct RpcStats {
  StatCounter callsRecd, bytesRecd, callsMade, bytesSent;
  StatCounter localCallsRecd, pokes, splicedBytes, numConnects, numDisconnects;
  StatCounter err[2];  // Connections closed with ECONNRESET, and with any error.
  // Holds 16 bytes, so that rdma stays at 104.
  StatCounter reserved[2];
  RdmaStats rdma;
};

// Counted by the object-store server that embeds the library.
struct CorraStats {
  StatCounter NumObjectPut[4];
  StatCounter NumObjectGet[4];
  // At offset 64, since the two arrays above take four places each.
  StatCounter ObjectPutSizeBytes;
  StatCounter ObjectGetSizeBytes;
  StatCounter NumObjectDeletes;
  StatCounter NumObjectDeleteMarkers;
  StatCounter NumObjectPurges;
  StatCounter NumObjectMultipartList;
  StatCounter NumObjectMultipartInit;
  StatCounter NumObjectMultipartAbort;
  StatCounter NumObjectMultipartComplete;
  StatCounter NumObjectPartList;
  StatCounter NumObjectPartPuts;
  StatCounter ObjectPartPutSizeBytes;
  StatCounter NumMPObjectPartCopies;
  StatCounter NumMPObjectPartStitches;
  StatCounter MPObjectPartCopyBytes;
  StatCounter MPObjectPartStitchBytes;
  StatCounter NumObjectInfo;
  StatCounter NumObjectList;
  StatCounter NumSetAcl;
  StatCounter NumSetTags;
  StatCounter NumBucketCreate;
  StatCounter NumBucketDelete;
  StatCounter NumBucketModify;
  StatCounter NumBucketInfo;
  StatCounter NumBucketList;
  StatCounter NumBucketStat;
};

// The host-statistics service fills the rest; heartbeats report them.

struct DiskStats {
  StatCounter diskCount, readOps, readKBytes, writeOps, writeKBytes;
};

// Each counter is atomic alone, not the group: a reader may pair usedMB from one update with
// totalMB from another, so a difference between them can wrap below zero.
struct MemStats {
  StatCounter totalMB, usedMB, cached, shared, buffers, swapTotal, swapFree;
};

struct NetwStats {
  // The arrays lie one after another, so the four values of an interface are 64 bytes apart: for
  // interface 2 they are at 16, 80, 144 and 208. Index 8 would run into the next array.
  StatCounter bytesIn[8], bytesOut[8], pktsIn[8], pktsOut[8];  // By interface.
};

struct TaskTrackerStats {
  StatCounter totalMapSlots, runningMaps, totalReduceSlots, runningReducers;
};

struct LoadStats {
  // A counter holds whole numbers, so a load of 0.75 keeps its fraction only if scaled before it
  // is stored.
  StatCounter load_one_perc, load_five_perc, load_fifteen_perc, proc_run;
};

struct LocalDiskStats {
  StatCounter flags, reserved;
};

struct CpuStats {
  StatCounter cpuCount, uptime, idle, user, nice, sys, iowait;
};

// Five counters, 40 bytes; the second line carries straight on from the first, with totalvektdisks
// at 24.
struct FsAddStats {
  StatCounter servercapacitysizemb, serveravailablesizemb, serverusedsizemb;
  StatCounter totalvektdisks, faileddisks;
};

}  // namespace vekt::fs
