#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/intrusive_list.h"
#include "base/ip_addr.h"
#include "base/unique_fd.h"
#include "rpc/server/bulk_reader.h"
#include "rpc/server/socket_input.h"

namespace vekt::fs {

class RpcConnection;
class RpcServer;

// Reads the messages of one protocol from a socket and hands them on.
class MessageReader {
 public:
  virtual ~MessageReader() = default;

  // Makes some progress. Not called while bulk data is pending.
  virtual ReadResult Step() = 0;
};

// The events that a socket waits for. Errors and hang-ups are always reported.
enum class Interest {
  kAddAccepted,
  kAddConnecting,
  kConnected,
  kAddWrite,
  kRemoveWrite,
  kAddDatagram,  // Level-triggered: a datagram socket that an embedding program hands in.
};

// One connected or connecting socket of an event loop, which owns it. RPC thread only.
class RpcSocket {
 public:
  // `srcPort` is the listening port that the socket came through, or that its binding speaks for.
  RpcSocket(RpcServer& server, UniqueFd fd, uint16_t srcPort);
  ~RpcSocket();

  RpcServer& server() const { return server_; }
  int fd() const { return fd_.get(); }
  // From the start of the close on, so that nothing schedules the socket again.
  bool closed() const { return shut_.load(std::memory_order_relaxed) || !fd_.valid(); }
  uint16_t srcPort() const { return srcPort_; }
  SocketInput& input() { return input_; }
  BulkReader& bulk() { return bulk_; }

  // Null until the first frame of a peer that connected to us has been accepted.
  // Any thread may read it while the socket is listed in the event loop.
  RpcConnection* conn() const { return conn_.load(std::memory_order_relaxed); }
  void set_conn(RpcConnection* conn) { conn_.store(conn, std::memory_order_relaxed); }

  // Whether its frames have the secure form.
  bool secure() const;

  // "[address]:port" of the far end, for log lines.
  std::string PeerText() const;

  // Returns 0 or an errno, which it has logged. While reading is paused, no interest asks for
  // input.
  int Watch(Interest interest);

  // Pauses reading, or resumes it; output events stay if `keepWrite`. Errors and hang-ups, the
  // peer's included, are reported all the same.
  void PauseReading(bool pause, bool keepWrite);
  bool readPaused() const { return readPaused_; }

  // Have the event loop read, or flush the connection's writer, before it next sleeps.
  void ScheduleRead();
  void ScheduleWrite();
  // The same, and the write comes before the next read of bulk data in this turn.
  void ScheduleWriteBeforeData();

  // For the event loop.
  void HandleEvents(uint32_t events);
  void ServeScheduled();

  // Closes the socket, through its connection if it has one. Returns kClosed.
  ReadResult CloseSocket(int err);

  // For the connection: closes the descriptor and fails what was being read.
  void Shut(int err);

  // Somebody else has closed the descriptor; its number may be in use again.
  void ForgetDescriptor() { lostFd_ = true; }

  ListLink<RpcSocket> loopLink;
  ListLink<RpcSocket> readyLink;

 private:
  void DataArrived();
  // After the peer's end of the stream: reads what came before it, until the end or a block.
  void DrainToTheEnd();
  int Register(int operation, uint32_t events, const char* name);

  RpcServer& server_;
  UniqueFd fd_;
  const uint16_t srcPort_;
  std::atomic<RpcConnection*> conn_ = nullptr;
  bool readScheduled_ = false;
  bool writeScheduled_ = false;
  bool writeBeforeData_ = false;
  bool lostFd_ = false;
  bool readPaused_ = false;
  std::atomic<bool> shut_ = false;
  SocketInput input_;
  BulkReader bulk_;
  std::unique_ptr<MessageReader> reader_;
};

}  // namespace vekt::fs
