// Heartbeats of a group consumer to the meta servers of its streams: one item per meta server
// and file client carries every stream the consumer reads there, and once a period sends one
// request for all of them from a write-queue flusher thread. Replies bring the group's new
// assignments; a server that stops answering has its streams rediscovered.
//
// Items belong to their consumer; everything here is guarded by its listener lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct JNIEnv_;

namespace vekt::fs {

class AsyncReqBuffer;
class HeartbeatRequest;
class HeartbeatResponse;
class ListenerImpl;
class RpcBinding;
class SubscrWorkQueue;
class VekClient;

// The meta server and file client of a heartbeat item; compared by identity.
struct RpcBindingAndVekClient {
  VekClient* vekclient = nullptr;
  RpcBinding* binding = nullptr;
  bool operator<(const RpcBindingAndVekClient& other) const {
    return vekclient != other.vekclient ? vekclient < other.vekclient : binding < other.binding;
  }
};

// What every heartbeat of a consumer shares: at most one queued or running at a time.
class MetaServerHBWorkItem {
 public:
  MetaServerHBWorkItem(ListenerImpl* listener, RpcBinding* binding, VekClient* vekclient)
      : listener_(listener), key_{vekclient, binding} {}
  virtual ~MetaServerHBWorkItem();
  MetaServerHBWorkItem(const MetaServerHBWorkItem&) = delete;
  MetaServerHBWorkItem& operator=(const MetaServerHBWorkItem&) = delete;

  // On a flusher thread, with no lock held.
  virtual void SendHeartbeat(JNIEnv_* env) = 0;
  // Queues a heartbeat unless one is queued or running. Caller holds the listener lock.
  virtual bool EnqueuHeartbeat();

  const RpcBindingAndVekClient& rpcBindingAndVekClient() const { return key_; }
  RpcBinding* binding() const { return key_.binding; }
  VekClient* vekclient() const { return key_.vekclient; }
  bool hbEnqueued() const { return hbEnqueued_; }
  int32_t missedServerHB() const { return missedServerHB_; }

 protected:
  static void sendHeartbeat(JNIEnv_* env, void* arg, int err);
  // Sends `request` to `key` as the consumer's user, with the listener lock in `lock` released
  // meanwhile; a failure is counted. 0, the RPC's error or the reply's status.
  [[nodiscard]] int Send(const RpcBindingAndVekClient& key, HeartbeatRequest& request,
                         HeartbeatResponse& reply, std::unique_lock<std::mutex>& lock);

  ListenerImpl* const listener_;
  RpcBindingAndVekClient key_;
  int32_t missedServerHB_ = 0;
  AsyncReqBuffer* hbHandle_ = nullptr;  // the requester's reference on the last heartbeat
  bool hbEnqueued_ = false;
};

class SubscriberHBWorkItem final : public MetaServerHBWorkItem {
 public:
  // Consecutive failures allowed before the streams are rediscovered.
  static constexpr int32_t kMissedHBThreshold = 10;

  // Registers itself with the consumer. Caller holds the listener lock.
  SubscriberHBWorkItem(ListenerImpl* listener, RpcBinding* binding, VekClient* vekclient);

  bool EnqueuHeartbeat() override;
  void SendHeartbeat(JNIEnv_* env) override;

  void AddStream(SubscrWorkQueue* workQ);
  // Releases the streams' reference with the last stream.
  void RemoveStream(SubscrWorkQueue* workQ);
  void Acquire() { ++refCount_; }
  // Destroys the item at the last reference.
  void Release();
  int32_t nStreams() const { return nStreams_; }

 private:
  ~SubscriberHBWorkItem() override;

  std::map<std::string, SubscrWorkQueue*> subscrQMap_;  // by the stream's serialized fid
  int32_t nStreams_ = 0;
  bool deleting_ = false;
  uint32_t refCount_ = 1;  // the streams' and one per heartbeat queued or running
};

}  // namespace vekt::fs
