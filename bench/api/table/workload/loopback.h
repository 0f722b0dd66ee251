// The bare loopback sockets that the table rate programs measure the client against: each thread
// its own connected pair and its own peer thread, moving the bytes that the client's connections
// carried for the same gets and puts, in the pattern that the client makes. And the kernel's
// counts of those connections, from which the bytes are taken.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vekt::fs::table_bench {

// A connected pair of loopback TCP sockets, without Nagle's delay on either end.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int in = -1, out = -1;
};

// Bytes that connections of this process carried one way and the other while some work ran, by
// the kernel's counts (TCP_INFO): those that it sent and had acknowledged, and those it received.
struct Wire {
  uint64_t requestBytes = 0;
  uint64_t replyBytes = 0;
};

// The busiest connection's bytes while `run` ran: where the client reaches one server, every
// other connection (the cluster's, the table's lookups) carries next to nothing.
Wire BusiestConnection(const std::function<void()>& run);
// Every connection's together: where the client's requests are spread over many.
Wire AllConnections(const std::function<void()>& run);

// The gets' pattern on a bare socket of each thread: `gets` requests and replies of the sizes a
// get of the client carried, up to `window` unanswered. The client writes the requests that the
// window has room for, at most `getsPerWrite` in one write, as the client's connection writes the
// requests queued for it. The peer answers the requests of each of its reads in one write, as a
// server answers a pipelined connection, and each side reads whatever has come.
struct GetPattern {
  size_t request = 0, reply = 0;  // Bytes of one get's.
  int gets = 0;                   // An iteration's, on each thread.
  int window = 0;
  int getsPerWrite = 0;
};
void LoopbackGets(benchmark::State& state, const GetPattern& pattern);

// The pattern of `gets` gets, up to `window` in flight, whose requests and replies carried `wire`
// together: a get's bytes each way rounded to the nearest, and as many gets a write as the client's
// connection wrote (loopback.cc says how many, and why).
GetPattern GetPatternOf(const Wire& wire, int gets, int window);

// A thread's `rowBytes` of puts on a bare socket, streamed in 128 KiB writes and answered with one
// byte once all have arrived: far stronger than the client's pattern on the wire (LoopbackPuts),
// it shows how far ours is from streaming the bare bytes.
void LoopbackPutStream(benchmark::State& state, size_t rowBytes);

// A thread's `rows` rows of `rowBytes` together (keys and values) on a bare socket, one small
// request a row, up to 256 unanswered, as a store that takes a row a call is sent them: a few bytes
// of header before each row, a few bytes of answer after it. The client writes as many requests as
// the window has room for in one write; the peer answers the whole requests of each of its reads
// in one write. Its rate is counted in `rowBytes`.
void LoopbackRowRequests(benchmark::State& state, int rows, size_t rowBytes);

// The put requests' pattern as the client makes it, on a bare socket of each thread: the bytes that
// the client's connection carried for one thread's puts (`wire`), cut into requests of the size of
// a full buffer's request, with a few unanswered among all the threads (loopback.cc says how many
// and why). The peer answers each request once it has all of it, with the measured reply bytes
// shared out among the requests, and the iteration ends when every request is answered, as the
// flush does. Its rate is counted in `rowBytes`, the rows' bytes that the client's iteration puts.
void LoopbackPuts(benchmark::State& state, const Wire& wire, size_t rowBytes);

}  // namespace vekt::fs::table_bench
