// The C file API through the shared object, against a bare loopback socket in the same run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vekt/hdfs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/compare.h"
#include "minicluster/fixture/mini_cluster.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

constexpr size_t KiB = 1 << 10, MiB = 1 << 20;
constexpr size_t kFileSize = 64 * MiB;

std::string Noise(size_t length) {
  std::string bytes(length, '\0');
  std::ranges::generate(bytes, std::mt19937(1));
  return bytes;
}

double ResidentMiB() {
  size_t total = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> total >> resident;
  return static_cast<double>(resident) * getpagesize() / MiB;
}

// A client of many streams runs four RPC threads, as this setting asks; the sandbox leaves the
// process no settings of its own, so it is given here, before the first connection starts them.
void StartFourRpcThreads() { setenv("VEKT_CLIENT_NUM_RPC_THREADS", "4", /*overwrite=*/1); }

// Servers that are reached by socket, and a file of incompressible data on one of them. The volume
// has a container for chunks on each server, and new files take them in turn, as a cluster spreads
// its containers over its servers: so each of four streams has a server of its own.
struct Target {
  Target() {
    SetattrMsg attrs;
    attrs.set_cancompress(false);
    cluster.SetAttr("/", attrs);
    StartFourRpcThreads();
    const double before = ResidentMiB();
    fs = hdfsConnect("default", 0);
    if (fs == nullptr || hdfsExists(fs, "/") != 0) abort();
    idleClientMiB = ResidentMiB() - before;
    hdfsFile file = hdfsOpenFile(fs, "/file", O_WRONLY, 0, 0, 0);
    for (size_t offset = 0; offset < kFileSize; offset += MiB) {
      if (hdfsWrite(fs, file, noise.data() + offset % MiB, MiB) != MiB) abort();
    }
    if (hdfsCloseFile(fs, file) != 0) abort();
  }

  MiniCluster cluster{{.servers = 4, .observe = false}};
  std::string noise = Noise(2 * MiB);
  hdfsFS fs = nullptr;
  double idleClientMiB = 0;
};

Target& TheTarget() {
  static Target target;
  return target;
}

// A connected pair of loopback sockets.
struct SocketPair {
  SocketPair() {
    sockaddr_in address = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t size = sizeof(address);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    out = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(listener, generic, size) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, generic, &size) != 0 || connect(out, generic, size) != 0) {
      abort();
    }
    in = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~SocketPair() {
    close(in);
    close(out);
  }

  int in = -1, out = -1;
};

// Bytes streamed one way, in pieces of `length`: what the servers' sockets could carry. The pieces
// walk a source as large as the file, so that they come from memory, as the file's bytes do, and
// not from a processor cache.
void Loopback(benchmark::State& state, size_t length) {
  SocketPair pair;
  const std::jthread receiver([&] {
    std::string buffer(length, '\0');
    while (recv(pair.in, buffer.data(), buffer.size(), MSG_WAITALL) > 0) {
    }
  });
  const std::string data = Noise(kFileSize);
  size_t offset = 0;
  for (auto _ : state) {
    if (send(pair.out, data.data() + offset, length, 0) != static_cast<ssize_t>(length)) abort();
    offset = (offset + length) % kFileSize;
  }
  shutdown(pair.out, SHUT_WR);
  state.SetBytesProcessed(state.iterations() * length);
}

// Four such streams at once, of 1 MiB pieces, each on a socket and a thread of its own, as four
// writers or readers each move a file of their own.
void FourLoopbacks(benchmark::State& state) {
  constexpr int kStreams = 4;
  constexpr size_t kRound = 16 * MiB;
  const std::string data = Noise(kFileSize);
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<std::jthread> receivers;
  for (int i = 0; i < kStreams; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    receivers.emplace_back([pair = pairs.back().get()] {
      std::string buffer(MiB, '\0');
      while (recv(pair->in, buffer.data(), buffer.size(), MSG_WAITALL) > 0) {
      }
    });
  }
  size_t offset = 0;
  for (auto _ : state) {
    std::vector<std::jthread> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.emplace_back([&, i, from = offset] {
        for (size_t sent = 0; sent < kRound; sent += MiB) {
          const char* piece = data.data() + (from + i * kRound + sent) % kFileSize;
          if (send(pairs[i]->out, piece, MiB, 0) != static_cast<ssize_t>(MiB)) abort();
        }
      });
    }
    streams.clear();
    offset = (offset + kStreams * kRound) % kFileSize;
  }
  for (auto& pair : pairs) shutdown(pair->out, SHUT_WR);
  receivers.clear();
  state.SetBytesProcessed(state.iterations() * kStreams * kRound);
}

// A small request, answered with 4 KiB.
void RoundTrip(benchmark::State& state) {
  SocketPair pair;
  const std::jthread server([&] {
    char request[64];
    const std::string reply(4 * KiB, 'r');
    while (recv(pair.in, request, sizeof request, MSG_WAITALL) == sizeof request) {
      if (send(pair.in, reply.data(), reply.size(), 0) != static_cast<ssize_t>(reply.size())) break;
    }
  });
  char request[64] = {};
  std::string reply(4 * KiB, '\0');
  for (auto _ : state) {
    if (send(pair.out, request, sizeof request, 0) != sizeof request ||
        recv(pair.out, reply.data(), reply.size(), MSG_WAITALL) != 4 * KiB) {
      abort();
    }
  }
  shutdown(pair.out, SHUT_WR);
}

// Processor seconds that this process, and the file servers together, have used so far.
struct CpuSeconds {
  static CpuSeconds Now(MiniCluster& cluster) {
    CpuSeconds now;
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    now.client = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    for (const MiniCluster::Node& node : cluster.Nodes()) {
      if (!node.name.starts_with("fsrv") || node.pid == 0) continue;
      std::ifstream stat("/proc/" + std::to_string(node.pid) + "/stat");
      std::string field;
      // The command, in parentheses, has no space in it; user and system time are fields 14, 15.
      for (int i = 1; i < 14 && stat >> field; ++i) {
      }
      double user = 0, system = 0;
      stat >> user >> system;
      now.servers += (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return now;
  }

  double client = 0, servers = 0;
};

// Reports the processor time that the client, all of its threads, and the file servers spent a
// GiB read, beside the reading thread's own, which the benchmark's CPU column gives.
void SequentialRead(benchmark::State& state, size_t length) {
  Target& target = TheTarget();
  hdfsFile file = hdfsOpenFile(target.fs, "/file", O_RDONLY, 0, 0, 0);
  std::string buffer(length, '\0');
  const CpuSeconds before = CpuSeconds::Now(target.cluster);
  for (auto _ : state) {
    tSize count = hdfsRead(target.fs, file, buffer.data(), length);
    if (count == 0) {
      hdfsSeek(target.fs, file, 0);
      count = hdfsRead(target.fs, file, buffer.data(), length);
    }
    if (count != static_cast<tSize>(length)) abort();
  }
  const CpuSeconds after = CpuSeconds::Now(target.cluster);
  state.SetBytesProcessed(state.iterations() * length);
  const double gib = static_cast<double>(state.iterations() * length) / (1 << 30);
  state.counters["clientCpuPerGiB"] = (after.client - before.client) / gib;
  state.counters["serverCpuPerGiB"] = (after.servers - before.servers) / gib;
  hdfsCloseFile(target.fs, file);
}

// Each round ends with a flush, so nothing that is still buffered counts.
void SequentialWrite(benchmark::State& state, size_t length) {
  Target& target = TheTarget();
  hdfsFile file = hdfsOpenFile(target.fs, "/written", O_WRONLY, 0, 0, 0);
  const double resident = ResidentMiB();
  for (auto _ : state) {
    for (size_t offset = 0; offset < 16 * MiB; offset += length) {
      if (hdfsWrite(target.fs, file, target.noise.data() + offset % MiB, length) !=
          static_cast<tSize>(length)) {
        abort();
      }
    }
    if (hdfsFlush(target.fs, file) != 0) abort();
  }
  state.SetBytesProcessed(state.iterations() * 16 * MiB);
  state.counters["grownMiB"] = ResidentMiB() - resident;
  hdfsCloseFile(target.fs, file);
}

// Nanoseconds on a processor of each of this process's RPC threads so far, by the scheduler's
// accounts. Their names are the program's, cut short, and then the index.
std::map<std::string, uint64_t> RpcThreadsRunTime() {
  std::string program;
  std::ifstream("/proc/self/comm") >> program;
  std::map<std::string, uint64_t> times;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    uint64_t onProcessor = 0;
    std::ifstream(task.path() / "comm") >> name;
    std::ifstream(task.path() / "schedstat") >> onProcessor;
    if (name.size() > program.size() && name.starts_with(program)) {
      times[task.path().filename().string()] = onProcessor;
    }
  }
  return times;
}

// How many RPC threads ran for at least a fiftieth of `seconds` since `before`.
int BusyRpcThreads(const std::map<std::string, uint64_t>& before, double seconds) {
  int busy = 0;
  for (const auto& [task, onProcessor] : RpcThreadsRunTime()) {
    const auto old = before.find(task);
    busy += (onProcessor - (old != before.end() ? old->second : 0)) > seconds * 2e7;
  }
  return busy;
}

// The servers that hold the first chunks of `paths`, each named once.
std::set<std::string> ServersOfFirstChunks(MiniCluster& cluster,
                                           const std::vector<std::string>& paths) {
  std::set<std::string> servers;
  for (const std::string& path : paths) {
    GetFidMapRequest request;
    *request.mutable_primaryfid() = cluster.Stat(path).fid;
    request.set_nchunks(1);
    const auto reply = cluster.Execute<GetFidMapResponse>(GetFidMapProc, request);
    if (reply.fid_size() == 0 || reply.fid(0).cid() == 0) abort();
    servers.insert(cluster.MasterOf(reply.fid(0).cid()));
  }
  return servers;
}

// Four streams at once, each over a file of its own: 16 MiB each a round. A writer writes its file
// afresh each round, as the servers' memory would not hold files that grew for ever. Reports the
// processor time of the file servers over that of the client, whose threads are the writers' or
// readers', how many servers held the streams' files and how many of the client's RPC threads were
// busy with them (each for a fiftieth of the time or more).
void FourStreams(benchmark::State& state, bool write) {
  Target& target = TheTarget();
  constexpr int kStreams = 4;
  constexpr size_t kRound = 16 * MiB;
  const auto path = [](int stream) { return "/stream" + std::to_string(stream); };
  const auto fill = [&target](hdfsFile file) {
    for (size_t offset = 0; offset < kRound; offset += MiB) {
      if (hdfsWrite(target.fs, file, target.noise.data() + offset % MiB, MiB) != MiB) abort();
    }
    if (hdfsCloseFile(target.fs, file) != 0) abort();
  };
  const auto read = [&target](hdfsFile file) {
    std::string buffer(MiB, '\0');
    for (size_t offset = 0; offset < kRound; offset += MiB) {
      if (hdfsRead(target.fs, file, buffer.data(), MiB) != static_cast<tSize>(MiB)) abort();
    }
    if (hdfsCloseFile(target.fs, file) != 0) abort();
  };
  const auto open = [&](int stream, int flags) {
    hdfsFile file = hdfsOpenFile(target.fs, path(stream).c_str(), flags, 0, 0, 0);
    if (file == nullptr) abort();
    return file;
  };
  for (int i = 0; i < kStreams && !write; ++i) fill(open(i, O_WRONLY));

  const CpuSeconds before = CpuSeconds::Now(target.cluster);
  const auto rpcBefore = RpcThreadsRunTime();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::jthread> streams;
    for (int i = 0; i < kStreams; ++i) {
      streams.emplace_back([&, i] { write ? fill(open(i, O_WRONLY)) : read(open(i, O_RDONLY)); });
    }
  }
  const CpuSeconds after = CpuSeconds::Now(target.cluster);
  state.counters["busyRpcThreads"] = BusyRpcThreads(
      rpcBefore, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  state.SetBytesProcessed(state.iterations() * kStreams * kRound);
  const double gib = static_cast<double>(state.iterations() * kStreams * kRound) / (1 << 30);
  state.counters["clientCpuPerGiB"] = (after.client - before.client) / gib;
  state.counters["serverCpuPerGiB"] = (after.servers - before.servers) / gib;
  state.counters["serverCpuPerClientCpu"] =
      (after.servers - before.servers) / (after.client - before.client);
  std::vector<std::string> paths;
  for (int i = 0; i < kStreams; ++i) paths.push_back(path(i));
  state.counters["servers"] =
      static_cast<double>(ServersOfFirstChunks(target.cluster, paths).size());
}

void RandomPread(benchmark::State& state) {
  Target& target = TheTarget();
  hdfsFile file = hdfsOpenFile(target.fs, "/file", O_RDONLY, 0, 0, 0);
  std::mt19937_64 random(1);
  char buffer[4 * KiB];
  for (auto _ : state) {
    const tOffset at = static_cast<tOffset>(random() % (kFileSize / sizeof buffer)) * sizeof buffer;
    if (hdfsPread(target.fs, file, at, buffer, sizeof buffer) != sizeof buffer) abort();
  }
  hdfsCloseFile(target.fs, file);
}

// The same 4 KiB again and again, from the stream's cache: what the entry itself costs.
void CachedRead(benchmark::State& state) {
  Target& target = TheTarget();
  hdfsFile file = hdfsOpenFile(target.fs, "/file", O_RDONLY, 0, 0, 0);
  char buffer[4 * KiB];
  if (hdfsRead(target.fs, file, buffer, sizeof buffer) != sizeof buffer) abort();
  const bench::CountAllocations allocations(state);
  for (auto _ : state) {
    if (hdfsSeek(target.fs, file, 0) != 0 ||
        hdfsRead(target.fs, file, buffer, sizeof buffer) != sizeof buffer) {
      abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * sizeof buffer);
  hdfsCloseFile(target.fs, file);
}

// An open and a close of a file that another handle of the client holds open, or of one that
// nobody holds. An open of either asks a server for the file's attributes, so that it sees what
// another client's closed writes left.
void OpenClose(benchmark::State& state, bool held) {
  Target& target = TheTarget();
  const char* path = held ? "/opened/held" : "/opened/unheld";
  hdfsFile writer = hdfsOpenFile(target.fs, path, O_WRONLY, 0, 0, 0);
  if (writer == nullptr || hdfsWrite(target.fs, writer, target.noise.data(), 4 * KiB) != 4 * KiB ||
      hdfsCloseFile(target.fs, writer) != 0) {
    abort();
  }
  hdfsFile kept = held ? hdfsOpenFile(target.fs, path, O_RDONLY, 0, 0, 0) : nullptr;
  if (held && kept == nullptr) abort();
  for (auto _ : state) {
    hdfsFile file = hdfsOpenFile(target.fs, path, O_RDONLY, 0, 0, 0);
    if (file == nullptr || hdfsCloseFile(target.fs, file) != 0) abort();
  }
  if (kept != nullptr) hdfsCloseFile(target.fs, kept);
}

// A cluster whose server answers each read a millisecond late, with a file of each kind: one that
// a reader reads ahead in, and one too small for that.
struct SlowTarget {
  SlowTarget() {
    SetattrMsg attrs;
    attrs.set_cancompress(false);
    cluster.SetAttr("/", attrs);
    const std::string noise = Noise(kSmallFile);
    cluster.Put("/small", noise);
    cluster.Put("/large", noise + noise + noise + noise);
    StartFourRpcThreads();
    fs = hdfsConnect("slow", 0);
    if (fs == nullptr) abort();
    cluster.On(FileReadMCProc).Delay(std::chrono::milliseconds(1));
  }

  static constexpr size_t kSmallFile = 8 * MiB;
  MiniCluster cluster{{.name = "slow", .servers = 1}};
  hdfsFS fs = nullptr;
};

SlowTarget& TheSlowTarget() {
  static SlowTarget target;
  return target;
}

// Sequential reads of 64 KiB, through the stream's cache or straight from the server.
void SlowRead(benchmark::State& state, const char* path, bool positional) {
  SlowTarget& target = TheSlowTarget();
  hdfsFile file = hdfsOpenFile(target.fs, path, O_RDONLY, 0, 0, 0);
  const tOffset size = hdfsAvailable(target.fs, file);
  std::string buffer(64 * KiB, '\0');
  tOffset at = 0;
  for (auto _ : state) {
    if (at >= size) {
      at = 0;
      hdfsSeek(target.fs, file, 0);
    }
    const tSize count = positional ? hdfsPread(target.fs, file, at, buffer.data(), buffer.size())
                                   : hdfsRead(target.fs, file, buffer.data(), buffer.size());
    if (count != static_cast<tSize>(buffer.size())) abort();
    at += count;
  }
  state.SetBytesProcessed(state.iterations() * buffer.size());
  hdfsCloseFile(target.fs, file);
}

// What a connected client that does nothing holds, beyond the pages that it shares with a server.
void IdleClient(benchmark::State& state) {
  Target& target = TheTarget();
  for (auto _ : state) benchmark::DoNotOptimize(target.idleClientMiB);
  state.counters["residentMiB"] = target.idleClientMiB;
}

BENCHMARK(IdleClient)->Iterations(1);
BENCHMARK_CAPTURE(Loopback, 128K, 128 * KiB)->UseRealTime();
BENCHMARK(FourLoopbacks)->UseRealTime();
BENCHMARK(RoundTrip)->UseRealTime();
BENCHMARK_CAPTURE(SequentialRead, 1M, MiB)->UseRealTime();
BENCHMARK_CAPTURE(SequentialRead, 4K, 4 * KiB)->UseRealTime();
BENCHMARK_CAPTURE(SequentialWrite, 1M, MiB)->UseRealTime();
BENCHMARK_CAPTURE(SequentialWrite, 4K, 4 * KiB)->UseRealTime();
BENCHMARK_CAPTURE(FourStreams, write, true)->UseRealTime();
BENCHMARK_CAPTURE(FourStreams, read, false)->UseRealTime();
BENCHMARK(RandomPread)->UseRealTime();
BENCHMARK(CachedRead)->UseRealTime();
BENCHMARK_CAPTURE(OpenClose, held, true)->UseRealTime();
BENCHMARK_CAPTURE(OpenClose, unheld, false)->UseRealTime();
BENCHMARK_CAPTURE(SlowRead, ahead, "/large", false)->UseRealTime();
BENCHMARK_CAPTURE(SlowRead, alone, "/small", false)->UseRealTime();
BENCHMARK_CAPTURE(SlowRead, pread, "/large", true)->UseRealTime();

const bench::Comparison kComparisons[] = {
    {"hdfsRead of 1 MiB vs a bare socket", "SequentialRead/1M/real_time", "Loopback/128K/real_time",
     0.5},
    {"hdfsWrite of 1 MiB vs a bare socket", "SequentialWrite/1M/real_time",
     "Loopback/128K/real_time", 0.35},
    {"four 1 MiB hdfsWrite streams vs one", "FourStreams/write/real_time",
     "SequentialWrite/1M/real_time", 3},
    {"four 1 MiB hdfsRead streams vs one", "FourStreams/read/real_time",
     "SequentialRead/1M/real_time", 3},
    {"four 1 MiB hdfsWrite streams vs four bare sockets", "FourStreams/write/real_time",
     "FourLoopbacks/real_time", 0.3},
    {"four 1 MiB hdfsRead streams vs four bare sockets", "FourStreams/read/real_time",
     "FourLoopbacks/real_time", 0.3},
    {"hdfsRead of 4 KiB vs of 1 MiB", "SequentialRead/4K/real_time", "SequentialRead/1M/real_time",
     0.5},
    {"hdfsWrite of 4 KiB vs of 1 MiB", "SequentialWrite/4K/real_time",
     "SequentialWrite/1M/real_time", 0.5},
    {"random 4 KiB hdfsPread vs a round trip", "RandomPread/real_time", "RoundTrip/real_time",
     1.0 / 3},
    {"slow server: 64 KiB reads, read ahead, vs pread", "SlowRead/ahead/real_time",
     "SlowRead/pread/real_time", 1.5},
    {"slow server: 64 KiB reads of a small file vs pread", "SlowRead/alone/real_time",
     "SlowRead/pread/real_time", 0},
    {"open and close of a held file vs of one that nobody holds", "OpenClose/held/real_time",
     "OpenClose/unheld/real_time", 0.5},
};

}  // namespace
}  // namespace vekt::fs
