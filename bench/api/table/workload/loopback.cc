#include "bench/api/table/workload/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vekt::fs::table_bench {
namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

std::map<int, Wire> TcpCounts() {
  std::map<int, Wire> counts;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) Fail("no /proc/self/fd");
  while (const dirent* entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    tcp_info info = {};
    socklen_t size = sizeof info;
    if (fd > 2 && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
      counts[fd] = {info.tcpi_bytes_acked, info.tcpi_bytes_received};
    }
  }
  closedir(fds);
  return counts;
}

// Each connection's bytes while `run` ran.
std::vector<Wire> Carried(const std::function<void()>& run) {
  std::map<int, Wire> before = TcpCounts();
  run();
  std::vector<Wire> carried;
  for (const auto& [fd, after] : TcpCounts()) {
    const Wire& start = before[fd];
    carried.push_back(
        {after.requestBytes - start.requestBytes, after.replyBytes - start.replyBytes});
  }
  return carried;
}

// Get requests a write, as the client's connection wrote them in the rates program (traced on a
// nearly idle machine: 9.0 a write on average; under load fewer, 1.6 to 3.7). Its writer may take
// up to 64 queued gets in one `sendmsg`, but a get sent while the writer is idle goes alone from
// its caller's thread, so the socket writes what the client wrote, not the writer's ceiling.
constexpr int kGetsPerWrite = 9;

// The size of a full 128 KiB buffer's put request as the client sends it (traced: one `sendmsg` of
// a flusher each).
constexpr uint64_t kPutRequest = 148'799;
// The client may hold up to 256 unanswered (a table's 32 MiB of unflushed buffers of 128 KiB), but
// it held at most 13 at once, 2.5 on average, on one thread (traced), so the socket keeps the eight
// it kept before, among all the threads.
constexpr int kPutsInFlight = 8;

// One row a request, as a client of a store that takes a row a call sends them: a header of a few
// bytes (the request's length, its kind and the key's length) before the key and the value, each
// answered by a status of a few bytes, with as many unanswered as the gets keep.
constexpr size_t kRowHeader = 8;
constexpr size_t kRowAnswer = 4;
constexpr int kRowsInFlight = 256;

}  // namespace

SocketPair::SocketPair() {
  sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  auto* const generic = reinterpret_cast<sockaddr*>(&address);
  socklen_t size = sizeof address;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  out = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, generic, &size) != 0 || connect(out, generic, size) != 0) {
    Fail("no loopback");
  }
  in = accept(listener, nullptr, nullptr);
  close(listener);
  const int one = 1;
  setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SocketPair::~SocketPair() {
  close(in);
  close(out);
}

Wire BusiestConnection(const std::function<void()>& run) {
  Wire busiest;
  for (const Wire& wire : Carried(run)) {
    if (wire.requestBytes > busiest.requestBytes) busiest = wire;
  }
  return busiest;
}

Wire AllConnections(const std::function<void()>& run) {
  Wire all;
  for (const Wire& wire : Carried(run)) {
    all.requestBytes += wire.requestBytes;
    all.replyBytes += wire.replyBytes;
  }
  return all;
}

namespace {

// `pattern` on a bare socket pair of the calling thread, each iteration until every request is
// answered: the client writes what the window has room for, at most `getsPerWrite` requests a
// write; the peer answers the whole requests of each of its reads in one write.
void Pipelined(benchmark::State& state, const GetPattern& pattern) {
  const size_t request = pattern.request, reply = pattern.reply;
  const int gets = pattern.gets, window = pattern.window, perWrite = pattern.getsPerWrite;
  SocketPair pair;
  std::jthread peer([&] {
    std::vector<char> requests(window * request);
    const std::string replies(window * reply, 'r');
    size_t partial = 0;
    for (;;) {
      const ssize_t n = recv(pair.in, requests.data(), requests.size(), 0);
      if (n <= 0) return;
      partial += static_cast<size_t>(n);
      const size_t bytes = partial / request * reply;
      partial %= request;
      if (bytes > 0 && send(pair.in, replies.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
        return;
      }
    }
  });
  const std::string requests(perWrite * request, 'q');
  std::vector<char> replies(window * reply);
  for (auto _ : state) {
    int sent = 0, answered = 0;
    size_t partial = 0;
    while (answered < gets) {
      while (sent < gets && sent - answered < window) {
        const int n = std::min({perWrite, gets - sent, window - (sent - answered)});
        const size_t bytes = static_cast<size_t>(n) * request;
        if (send(pair.out, requests.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
          Fail("no send");
        }
        sent += n;
      }
      const ssize_t n = recv(pair.out, replies.data(), replies.size(), 0);
      if (n <= 0) Fail("no reply");
      partial += static_cast<size_t>(n);
      answered += static_cast<int>(partial / reply);
      partial %= reply;
    }
  }
  shutdown(pair.out, SHUT_WR);
  peer.join();
}

}  // namespace

void LoopbackGets(benchmark::State& state, const GetPattern& pattern) {
  Pipelined(state, pattern);
  // Each get's, on each thread.
  const auto each = benchmark::Counter::kAvgThreads;
  state.counters["request_bytes"] = benchmark::Counter(static_cast<double>(pattern.request), each);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(pattern.reply), each);
  state.SetItemsProcessed(state.iterations() * pattern.gets);
}

void LoopbackRowRequests(benchmark::State& state, int rows, size_t rowBytes) {
  const GetPattern pattern{.request = kRowHeader + (rowBytes + rows / 2) / rows,
                           .reply = kRowAnswer,
                           .gets = rows,
                           .window = kRowsInFlight,
                           .getsPerWrite = kRowsInFlight};
  Pipelined(state, pattern);
  const auto each = benchmark::Counter::kAvgThreads;
  state.counters["request_bytes"] = benchmark::Counter(static_cast<double>(pattern.request), each);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(pattern.reply), each);
  // The same unit as ours: the rows' bytes that the iteration puts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rowBytes));
}

GetPattern GetPatternOf(const Wire& wire, int gets, int window) {
  const auto each = [gets](uint64_t bytes) {
    return static_cast<size_t>(std::max<uint64_t>(1, (bytes + gets / 2) / gets));
  };
  return {.request = each(wire.requestBytes),
          .reply = each(wire.replyBytes),
          .gets = gets,
          .window = window,
          .getsPerWrite = kGetsPerWrite};
}

void LoopbackPutStream(benchmark::State& state, size_t rowBytes) {
  const size_t total = rowBytes;
  constexpr size_t kWrite = 128 << 10;
  SocketPair pair;
  std::jthread peer([&] {
    std::string buffer(kWrite, '\0');
    for (;;) {
      for (size_t got = 0; got < total;) {
        const ssize_t n = recv(pair.in, buffer.data(), std::min(kWrite, total - got), 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (send(pair.in, "k", 1, 0) != 1) return;
    }
  });
  const std::string bytes(total, 'r');
  char ack = 0;
  for (auto _ : state) {
    for (size_t sent = 0; sent < total; sent += kWrite) {
      const size_t piece = std::min(kWrite, total - sent);
      if (send(pair.out, bytes.data() + sent, piece, 0) != static_cast<ssize_t>(piece)) {
        Fail("no send");
      }
    }
    if (recv(pair.out, &ack, 1, MSG_WAITALL) != 1) Fail("no answer");
  }
  shutdown(pair.out, SHUT_WR);
  peer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void LoopbackPuts(benchmark::State& state, const Wire& wire, size_t rowBytes) {
  const uint64_t requests =
      std::max<uint64_t>(1, (wire.requestBytes + kPutRequest - 1) / kPutRequest);
  const size_t reply = std::max<uint64_t>(1, wire.replyBytes / requests);
  const int window = std::max(1, kPutsInFlight / state.threads());
  auto requestSize = [&](uint64_t i) {
    return static_cast<size_t>(i + 1 < requests ? kPutRequest
                                                : wire.requestBytes - i * kPutRequest);
  };
  SocketPair pair;
  std::jthread peer([&] {
    std::string buffer(kPutRequest, '\0');
    const std::string answer(reply, 'a');
    for (;;) {
      for (uint64_t i = 0; i < requests; ++i) {
        const size_t size = requestSize(i);
        if (recv(pair.in, buffer.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size)) return;
        if (send(pair.in, answer.data(), reply, 0) != static_cast<ssize_t>(reply)) return;
      }
    }
  });
  const std::string bytes(kPutRequest, 'r');
  std::string answers(reply, '\0');
  for (auto _ : state) {
    uint64_t answered = 0;
    for (uint64_t sent = 0; sent < requests; ++sent) {
      for (; sent - answered >= static_cast<uint64_t>(window); ++answered) {
        if (recv(pair.out, answers.data(), reply, MSG_WAITALL) != static_cast<ssize_t>(reply)) {
          Fail("no answer");
        }
      }
      const size_t size = requestSize(sent);
      if (send(pair.out, bytes.data(), size, 0) != static_cast<ssize_t>(size)) Fail("no send");
    }
    for (; answered < requests; ++answered) {
      if (recv(pair.out, answers.data(), reply, MSG_WAITALL) != static_cast<ssize_t>(reply)) {
        Fail("no answer");
      }
    }
  }
  shutdown(pair.out, SHUT_WR);
  peer.join();
  // Each thread's, not their sum.
  const auto each = benchmark::Counter::kAvgThreads;
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests), each);
  state.counters["request_bytes"] =
      benchmark::Counter(static_cast<double>(wire.requestBytes), each);
  state.counters["reply_bytes"] = benchmark::Counter(static_cast<double>(reply), each);
  state.counters["window"] = benchmark::Counter(static_cast<double>(window), each);
  // The same unit as ours: the rows' bytes that the iteration puts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rowBytes));
}

}  // namespace vekt::fs::table_bench
