// One reliable-connected RDMA connection to a peer, serving one RPC connection of a binding. Each
// RPC connection of an endpoint has two: the outbound one that this side opens (`sender`) and the
// inbound one that the peer opens, on which reads and writes are posted.
//
// The record belongs to its endpoint and has no lock: its endpoint's work, the completion poller
// and the connection-manager events change it, all on the RDMA server's queue.
#pragma once

#include <cstdint>

#include "proto/rdma.pb.h"
#include "rdma/work/id_owner.h"

struct ibv_mr;
struct ibv_send_wr;
struct rdma_cm_id;

namespace vekt::fs {

struct RdmaDevice;
struct RdmaEndPoint;
struct MemoryMap;
struct RdmaWrId;
struct RdmaWA;
class RdmaBufferPool;
class RpcConnection;

// The context of every queue pair of a connection, destroyed with the queue pair.
struct RdmaQpContext {
  uint32_t ouSends = 0;    // Posts not yet completed.
  uint32_t sendSlots = 0;  // Work requests of those posts, each holding a slot of the send queue.
  bool isDisconnected = false;
};

struct RdmaConn {
  enum RdmaConnState : uint32_t {
    Disconnect = 0,
    Filling = 1,  // Entered by nothing; a connect treats it as Disconnect.
    Connecting = 2,
    Authenticating = 3,  // Accepted; the peer's remote key is still awaited.
    Connected = 4,
    Unusable = 5,
  };

  // Prepares the record for the RPC connection, whose peer listens for RDMA on `port`, and enters
  // it in the server's tables: inbound records in both, outbound ones in the listing. A peer that
  // already has an inbound record of the server gets none: the record is detached again. A
  // connection without an IPv4 or IPv6 address is traced and left out.
  void Init(RdmaEndPoint* endpoint, RpcConnection* connection, uint16_t port, bool isSender);

  // Binds the connection to the device and to the device's map of the server's memory region;
  // without a map it is never chosen for reads and writes.
  void SetDevice(RdmaDevice* device);
  // The same for the server's first device with the address (host order); false when none has it.
  bool SetDevice(uint32_t ip);

  // Frees the endpoint's slot and takes the connection out of the server's tables. It releases no
  // RDMA resource.
  void DeInit();

  // The one way work requests are posted: the chain from `first`, `requests` long, on the id's
  // queue pair, its completion owned by `wrId`. A successful post stamps `wrId`, counts one
  // outstanding post and `requests` send-queue slots on the pair, one submit on the connection,
  // its device and the server, and asks the server for a poll. The result is ibv_post_send's.
  int PostSend(rdma_cm_id* id, ibv_send_wr* first, RdmaWrId* wrId, uint32_t requests);
  // Whether `requests` more fit in the send queue of the id's queue pair.
  bool SendQueueHasRoom(const rdma_cm_id* id, uint32_t requests) const;

  // Releases at once, on the calling thread, the registration, the queue pair with its context
  // and the id that the connection holds, and detaches its pool. For teardown, when no event or
  // completion can reach the connection any more.
  void Release();

  // The connection is connected and the peer holds its keys: it counts once in its endpoint's
  // `connected`, which its disconnect lowers again.
  void CountAsUsable();

  // Disconnects and releases the connection's RDMA resources; nothing for a free connection or one
  // already disconnected. The id goes now, or with the completion of its last outstanding post.
  void RdmaDisconnect();

  RdmaDevice* dev = nullptr;
  RdmaEndPoint* ep = nullptr;
  RdmaConnectInfo myInfo;
  RdmaConnectInfo peerInfo;       // Its address, port and host id are the key of the tables.
  RpcConnection* conn = nullptr;  // Null when the slot is free.
  RdmaConnState state = Disconnect;
  MemoryMap* map = nullptr;
  RdmaSegmentInfo peerMemInfo;
  uint32_t peerSessionIdFromRpc = 0;
  rdma_cm_id* ids[2] = {};  // The first carries the queue pair.
  ibv_mr* mr = nullptr;
  RdmaBufferPool* rdmaBufferPool = nullptr;
  bool peerHasRkey = false;
  bool sender = false;
  bool enableSessionIdCheck = false;
  bool countedConnected = false;  // It raised its endpoint's `connected` count.
  uint32_t credits = 0;
  int oncSock = -1;       // The placeholder socket by which the RPC server knows an ONC peer.
  uint32_t oncCalls = 0;  // ONC calls received and not yet ended.
  bool oncGone = false;   // The ONC peer went: the record goes once its last call has ended.
  uint32_t numReaders = 0;
  uint32_t numWriters = 0;
  uint32_t nextReadConn = 0;
  uint32_t nextWriteConn = 0;
  uint64_t epoch = 0;  // Raised by every disconnect.
  uint64_t totalSubmits = 0;
  uint64_t totalCompletions = 0;  // Equal to totalSubmits when the connection is idle.
  RdmaIdOwner idOwner{RdmaIdOwner::Conn, this};  // The context of `ids[0]`.
};

// The owner of an id of the kind asked for, when it names the id back; else null.
RdmaConn* ConnOwning(const rdma_cm_id* id);
RdmaWA* ConnectWAOwning(const rdma_cm_id* id);

// Releases a connection-manager id: clears its context, disconnects it, and destroys its queue pair
// (with the pair's RdmaQpContext) and the id on the instance's CpuQ_RdmaFreen. The caller gives the
// id up. Null does nothing. On a dispatch queue's thread, whose pool lends the work area that
// carries the id there and back.
void RdmaDestroyId(rdma_cm_id* id);
// Destroys the id's queue pair (with its RdmaQpContext) and the id at once, on the caller's thread.
void RdmaDestroyIdNow(rdma_cm_id* id);
// The two halves of the release, dispatch steps of the RdmaFreeIdWA: the destroy calls, on
// CpuQ_RdmaFreen, then the work area's return, on the queue that asked for the release.
void RdmaFreeIdResource(void* freeIdWA, int err);
void FreeRdmaFreeIdWA(void* freeIdWA, int err);

}  // namespace vekt::fs
