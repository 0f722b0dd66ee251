// A file's data over RDMA: a client and the mini cluster's file servers, each process on a
// software verbs device of its own, all carrying one address of the test's private network. The
// servers read a write's blocks out of the client's memory and write a read's into its pages, and
// the client's own layer counts what they moved.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <poll.h>
#include <rdma/rdma_cma.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/stat_counters.h"
#include "base/sync_wrapper.h"
#include "cluster/call/client_stats.h"
#include "file/data/page_batch.h"
#include "proto/rdma.pb.h"
#include "rdma/hooks/server_helper.h"
#include "tests/file/data/data_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/paths.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/soft_verbs/soft_verbs.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

constexpr char kRdmaAddress[] = "10.9.6.1";  // Of the test's own network, never the machine's.
constexpr char kInterface[] = "lo:6";

// A port of the address that nothing holds now.
uint16_t FreePort(uint32_t address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in free = {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(address)}};
  socklen_t size = sizeof(free);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&free), size) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&free), &size) == 0;
  close(fd);
  return bound ? ntohs(free.sin_port) : 0;
}

class FileDataOverRdma : public DataTest {
 protected:
  void SetUp() override {
    if (!test::Isolated()) GTEST_SKIP() << "no private network namespace to give an address";
    in_addr address{};
    ASSERT_EQ(inet_pton(AF_INET, kRdmaAddress, &address), 1);
    ASSERT_EQ(test::AddLocalAlias(kInterface, kRdmaAddress), 0);
    StartSoftDevice(ntohl(address.s_addr));
    if (HasFatalFailure()) return;

    VekClientInitParams params;
    params.disableRdmaTransport = false;
    // The servers share the client's host: only this keeps the data off shared memory.
    params.disableLocalIO = true;
    // One server, so that every read and write goes the one way that the client has made ready.
    Connect({.servers = 1, .rdmaAddress = kRdmaAddress}, params);
    MakeFile();
  }

  // This process's verbs layer: one device with the address, through which the client's RPC
  // server gets an RDMA server of its own. Start-up loads the libraries again by their usual names
  // and takes the functions that were loaded first, these.
  void StartSoftDevice(uint32_t address) {
    const std::filesystem::path folder = test::BuildDir() + "/lib/soft_verbs";
    void* layer = dlopen((folder / "libibverbs.so.1").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(layer, nullptr) << dlerror();
    layer_ = layer;
    address_ = address;
    soft_ = reinterpret_cast<test::SoftVerbsControlFunc*>(dlsym(layer, "SoftVerbsControl"))();
    read_ = reinterpret_cast<test::SoftVerbsReadFunc*>(dlsym(layer, "SoftVerbsRead"));
    write_ = reinterpret_cast<test::SoftVerbsWriteFunc*>(dlsym(layer, "SoftVerbsWrite"));
    const std::filesystem::path device = test::MakeTempDir() + "/client";
    std::filesystem::create_directories(device / "device" / "net" / kInterface);
    soft_->betweenProcesses = true;
    soft_->numDevices = 1;
    soft_->devices[0] = {.ip = address, .maxQpWr = 4096, .maxSge = 16, .transport = 0};
    snprintf(soft_->devices[0].ibdevPath, sizeof(soft_->devices[0].ibdevPath), "%s",
             device.c_str());
    // The port that peers are told of, for the client listens for no connection.
    soft_->nextPort = FreePort(address);
    ASSERT_NE(soft_->nextPort, 0);
    clientPort_ = soft_->nextPort;
    setenv("VEKT_RDMA_SUPPORT", "true", 1);
    InitRdmaHelperFrom(folder.c_str(), /*useStdErrForTrace=*/true);
    ASSERT_TRUE(g_RdmaHelper->isRdmaLibrariesLoaded);
  }

  // Writes and reads the file by socket until the client offers its data by RDMA: the connection
  // is set up beside the calls, and each side's keys travel in the headers of later ones.
  void AwaitRdma() {
    const std::string block(BlockSize, 'w');
    ASSERT_TRUE(test::Eventually([&] {
      const uint64_t before = ClientCounters().fsrvRdmaWriteResp;
      EXPECT_EQ(Write(0, block), 0);
      EXPECT_EQ(Flush(), 0);
      return ClientCounters().fsrvRdmaWriteResp > before;
    }));
  }

  template <typename Function>
  Function Verb(const char* name) const {
    return reinterpret_cast<Function>(dlsym(layer_, name));
  }

  // Connects to the file server's RDMA listener as a client would, with `privateData` for the
  // client's connect information, and returns the event that ends the attempt.
  rdma_cm_event_type ConnectAsPeer(const std::string& privateData) {
    const auto next = [this](rdma_event_channel* channel) {
      rdma_cm_event* event = nullptr;
      pollfd wait = {.fd = channel->fd, .events = POLLIN};
      while (Verb<decltype(&::rdma_get_cm_event)>("rdma_get_cm_event")(channel, &event) != 0) {
        if (poll(&wait, 1, 5000) != 1) return RDMA_CM_EVENT_UNREACHABLE;
      }
      const rdma_cm_event_type type = event->event;
      Verb<decltype(&::rdma_ack_cm_event)>("rdma_ack_cm_event")(event);
      return type;
    };
    rdma_event_channel* channel =
        Verb<decltype(&::rdma_create_event_channel)>("rdma_create_event_channel")();
    rdma_cm_id* id = nullptr;
    EXPECT_EQ(
        Verb<decltype(&::rdma_create_id)>("rdma_create_id")(channel, &id, nullptr, RDMA_PS_TCP), 0);
    sockaddr_in to = {.sin_family = AF_INET,
                      .sin_port = htons(cluster->NodeNamed("fsrv1").rdmaPort),
                      .sin_addr = {htonl(address_)}};
    Verb<decltype(&::rdma_resolve_addr)>("rdma_resolve_addr")(
        id, nullptr, reinterpret_cast<sockaddr*>(&to), 5000);
    rdma_cm_event_type type = next(channel);
    ibv_cq* cq = nullptr;
    if (type == RDMA_CM_EVENT_ADDR_RESOLVED) {
      Verb<decltype(&::rdma_resolve_route)>("rdma_resolve_route")(id, 5000);
      type = next(channel);
    }
    if (type == RDMA_CM_EVENT_ROUTE_RESOLVED) {
      cq = Verb<decltype(&::ibv_create_cq)>("ibv_create_cq")(id->verbs, 16, nullptr, nullptr, 0);
      ibv_qp_init_attr attributes = {
          .send_cq = cq, .recv_cq = cq, .cap = {1, 1, 1, 1, 0}, .qp_type = IBV_QPT_RC};
      EXPECT_EQ(Verb<decltype(&::rdma_create_qp)>("rdma_create_qp")(id, id->pd, &attributes), 0);
      rdma_conn_param parameters = {.private_data = privateData.data(),
                                    .private_data_len = static_cast<uint8_t>(privateData.size()),
                                    .responder_resources = 1,
                                    .initiator_depth = 1};
      Verb<decltype(&::rdma_connect)>("rdma_connect")(id, &parameters);
      type = next(channel);
    }
    Verb<decltype(&::rdma_destroy_qp)>("rdma_destroy_qp")(id);
    Verb<decltype(&::rdma_destroy_id)>("rdma_destroy_id")(id);
    if (cq != nullptr) Verb<decltype(&::ibv_destroy_cq)>("ibv_destroy_cq")(cq);
    Verb<decltype(&::rdma_destroy_event_channel)>("rdma_destroy_event_channel")(channel);
    return type;
  }

  int Counted(const int& field) const { return read_(&field); }
  int ReadByPeers() const { return Counted(soft_->bytesReadByPeers); }
  int WrittenByPeers() const { return Counted(soft_->bytesWrittenByPeers); }

  void* layer_ = nullptr;
  uint32_t address_ = 0;
  uint16_t clientPort_ = 0;  // Of the client's RDMA server.
  test::SoftVerbsControl* soft_ = nullptr;
  test::SoftVerbsReadFunc* read_ = nullptr;
  test::SoftVerbsWriteFunc* write_ = nullptr;
};

TEST_F(FileDataOverRdma, BlocksMoveByRdmaAndArriveWhole) {
  AwaitRdma();
  const std::string bytes = MixedBytes(40 * BlockSize + 300, 7);
  // Whole blocks, parts of blocks at either end, and a tail that ends in the middle of one.
  const struct {
    uint64_t offset;
    size_t length;
  } kCases[] = {
      {0, 4 * BlockSize},
      {BlockSize + 50, 100},
      {3 * BlockSize - 7, 2 * BlockSize + 20},
      {0, 40 * BlockSize + 300},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    const std::string_view piece = std::string_view(bytes).substr(c.offset, c.length);
    const int readBefore = ReadByPeers(), writtenBefore = WrittenByPeers();
    ASSERT_EQ(Write(c.offset, piece), 0);
    ASSERT_EQ(Flush(), 0);
    // The server took every byte out of the client's memory itself.
    EXPECT_EQ(ReadByPeers() - readBefore, static_cast<int>(c.length));
    const uint64_t rdmaReplies = ClientCounters().fsrvRdmaReadResp;
    const uint64_t rdmaBytes = ClientCounters().fsrvRdmaReadSize;
    EXPECT_TRUE(SameBytes(Read(c.offset, c.length), piece));
    // And put every byte of the reply into the client's pages, as its replies said.
    EXPECT_EQ(WrittenByPeers() - writtenBefore, static_cast<int>(c.length));
    EXPECT_GT(ClientCounters().fsrvRdmaReadResp, rdmaReplies);
    EXPECT_EQ(ClientCounters().fsrvRdmaReadSize - rdmaBytes, c.length);
  }
  EXPECT_TRUE(SameBytes(cluster->Get(path), bytes));
}

// Compressed blocks are shorter than their pages: each still lands at the start of its own.
TEST_F(FileDataOverRdma, CompressedBlocksArriveOnePerPage) {
  MakeFile({.compressor = FCT_LZ4});
  AwaitRdma();
  const std::string bytes = MixedBytes(24 * BlockSize + 100, 5);
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  const int writtenBefore = WrittenByPeers();
  EXPECT_TRUE(SameBytes(Read(0, bytes.size()), bytes));
  EXPECT_TRUE(SameBytes(Read(3 * BlockSize + 1, 5 * BlockSize),
                        bytes.substr(3 * BlockSize + 1, 5 * BlockSize)));
  // Fewer bytes than were read: the blocks came as they are stored.
  const int moved = WrittenByPeers() - writtenBefore;
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, static_cast<int>(bytes.size() + 5 * BlockSize));
  EXPECT_TRUE(SameBytes(cluster->Get(path), bytes));
}

TEST_F(FileDataOverRdma, RefusedTransfersFallBackToTheSocket) {
  AwaitRdma();
  const std::string bytes = MixedBytes(6 * BlockSize + 10, 3);
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  const int readBefore = ReadByPeers(), writtenBefore = WrittenByPeers();

  // A read whose pages the server cannot reach gets its blocks behind the reply.
  write_(&soft_->refusePeerAccess, 1 << 20);
  const uint64_t offered = ClientCounters().fsrvRdmaReadReq;
  const uint64_t rdmaReplies = ClientCounters().fsrvRdmaReadResp;
  EXPECT_TRUE(SameBytes(Read(0, bytes.size()), bytes));
  EXPECT_GT(ClientCounters().fsrvRdmaReadReq, offered);
  // Their replies do not claim the RDMA road, and the client counts none of them as moved by it.
  EXPECT_EQ(ClientCounters().fsrvRdmaReadResp, rdmaReplies);
  // A write whose blocks the server cannot fetch is refused, and the client sends them itself.
  const std::string again = MixedBytes(bytes.size(), 4);
  const uint64_t refused = ClientCounters().fsrvRdmaWriteReq;
  ASSERT_EQ(Write(0, again), 0);
  ASSERT_EQ(Flush(), 0);
  EXPECT_GT(ClientCounters().fsrvRdmaWriteReq, refused);
  EXPECT_TRUE(SameBytes(Read(0, again.size()), again));
  EXPECT_TRUE(SameBytes(cluster->Get(path), again));
  EXPECT_EQ(ReadByPeers(), readBefore);
  EXPECT_EQ(WrittenByPeers(), writtenBefore);
}

// Reads of the asynchronous reader, many at once, each through the client's pages of its own: the
// server writes each block where it belongs, whichever reads share the connection meanwhile.
TEST_F(FileDataOverRdma, AsynchronousReadsInFlightArriveByRdma) {
  AwaitRdma();
  const std::string bytes = MixedBytes(48 * BlockSize + 77, 9);
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  struct Reading {
    uint64_t offset;
    size_t length;
    std::string into;
    iovec iov;
    bool eof = false;
    int nread = 0;
    SyncWrapper ended;
  };
  const std::pair<uint64_t, size_t> kRanges[] = {
      {0, 6 * BlockSize},
      {BlockSize + 3, 1},
      {5 * BlockSize - 9, 3 * BlockSize},
      {17 * BlockSize, BlockSize},
      {20 * BlockSize + 100, 9000},
      {30 * BlockSize, 18 * BlockSize + 77},
  };
  std::vector<std::unique_ptr<Reading>> reads;
  size_t total = 0;
  for (const auto& [offset, length] : kRanges) {
    auto& read = *reads.emplace_back(std::make_unique<Reading>());
    read.offset = offset;
    read.length = length;
    read.into.assign(length, '?');
    read.iov = {read.into.data(), read.into.size()};
    total += length;
  }
  const int writtenBefore = WrittenByPeers();
  const uint64_t rdmaBytes = ClientCounters().fsrvRdmaReadSize;
  for (auto& read : reads) {
    client
        ->FileReadAsync({.inode = file.get(),
                         .startOff = read->offset,
                         .reqLength = static_cast<uint32_t>(read->length),
                         .iov = {&read->iov, 1},
                         .eofp = &read->eof},
                        &read->nread)
        .Start(SyncWrapper::Signal, &read->ended);
  }
  for (auto& read : reads) {
    SCOPED_TRACE(read->offset);
    ASSERT_EQ(read->ended.Wait(), 0);
    ASSERT_EQ(read->nread, static_cast<int>(read->length));
    EXPECT_TRUE(SameBytes(read->into, std::string_view(bytes).substr(read->offset, read->length)));
  }
  EXPECT_EQ(WrittenByPeers() - writtenBefore, static_cast<int>(total));
  EXPECT_EQ(ClientCounters().fsrvRdmaReadSize - rdmaBytes, total);
}

// The server takes a connection only for one of its RPC connections: a request that names none, by
// the client's address, RDMA port and host id, is refused, and the client's own connection carries
// on.
TEST_F(FileDataOverRdma, ConnectRequestsThatNameNoConnectionAreRefused) {
  AwaitRdma();
  const auto identity = [this](uint32_t port) {
    RdmaConnectInfo info;
    info.set_ipaddr(address_);
    info.set_rdmaport(port);
    info.set_sessionid(1);
    info.set_devid(0);
    return info.SerializeAsString();
  };
  const struct {
    const char* what;
    std::string privateData;
  } kCases[] = {
      {"nothing", ""},
      {"bytes that do not parse", std::string("\xff\xff\xff", 3)},
      {"another port", identity(clientPort_ + 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ConnectAsPeer(c.privateData), RDMA_CM_EVENT_REJECTED);
  }
  const std::string bytes = MixedBytes(3 * BlockSize, 2);
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  const int writtenBefore = WrittenByPeers();
  EXPECT_TRUE(SameBytes(Read(0, bytes.size()), bytes));
  EXPECT_EQ(WrittenByPeers() - writtenBefore, static_cast<int>(bytes.size()));
}

// A connection that the server cuts takes the client's RDMA connection down with it; the client
// connects again, and its data moves by RDMA once more.
TEST_F(FileDataOverRdma, DataMovesByRdmaAgainAfterTheConnectionIsCut) {
  AwaitRdma();
  const std::string bytes = MixedBytes(5 * BlockSize + 1, 6);
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  const int downBefore = Counted(soft_->disconnects);
  cluster->On(FileReadProc).Once().Cut();
  cluster->On(FileReadMCProc).Once().Cut();
  EXPECT_TRUE(SameBytes(Read(0, bytes.size()), bytes));
  EXPECT_GT(Counted(soft_->disconnects), downBefore);

  AwaitRdma();
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  const int writtenBefore = WrittenByPeers();
  EXPECT_TRUE(SameBytes(Read(0, bytes.size()), bytes));
  EXPECT_EQ(WrittenByPeers() - writtenBefore, static_cast<int>(bytes.size()));
  EXPECT_TRUE(SameBytes(cluster->Get(path), bytes));
}

// A read that timed out gives the caller others in place of the pages that it offered, and the
// retry reads into those: the server that was offered the first ones may write them afterwards.
TEST_F(FileDataOverRdma, PagesOfATimedOutReadAreNotWrittenAfterIt) {
  AwaitRdma();
  const std::string bytes = MixedBytes(2 * BlockSize, 8);
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  // The caller's own pages, which it hands to the read for good if the read says so.
  std::array<iovec, 2> iov;
  for (iovec& page : iov) {
    page = {shmem().AllocPage(), BlockSize};
    ASSERT_NE(page.iov_base, nullptr);
  }
  FreshPages fresh;
  const uint64_t lostBefore = shmem().GetNumLostPages();
  const MiniCluster::Gate held = cluster->On(FileReadMCProc).Once().Hold();
  ManualClock clock;
  std::atomic<int> result = 1;
  std::jthread reader([&] {
    result = client->ReadRPC({.inode = file.get(),
                              .startOff = 0,
                              .reqLength = 2 * BlockSize,
                              .iov = iov,
                              .replacedPages = &fresh});
  });
  held.WaitFor(1);
  ASSERT_TRUE(clock.AdvanceUntil(std::chrono::seconds(10), [&] { return result != 1; }));
  reader.join();
  EXPECT_EQ(result, 2 * BlockSize) << "a later try reads the bytes";
  EXPECT_EQ(fresh.size(), 2u);
  std::string delivered;
  for (const iovec& page : iov) delivered.append(static_cast<char*>(page.iov_base), page.iov_len);
  EXPECT_TRUE(SameBytes(delivered, bytes));
  ExpectPagesLost(2);
  EXPECT_EQ(shmem().GetNumLostPages() - lostBefore, 2);
  for (const iovec& page : iov) memset(page.iov_base, 'x', BlockSize);
  const int writtenBefore = WrittenByPeers();
  held.Open();
  // The server may write the pages it was offered once it serves the call, in well under a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (WrittenByPeers() == writtenBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const iovec& page : iov) {
    EXPECT_TRUE(std::string_view(static_cast<char*>(page.iov_base), BlockSize) ==
                std::string(BlockSize, 'x'));
  }
}

// A file server that restarts listens for RDMA where it did, for its clients know no other port,
// and takes their data by RDMA again.
TEST_F(FileDataOverRdma, ARestartedServerServesRdmaWhereItDid) {
  AwaitRdma();
  const std::string bytes = MixedBytes(4 * BlockSize + 5, 1);
  ASSERT_EQ(Write(0, bytes), 0);
  ASSERT_EQ(Flush(), 0);
  const uint16_t port = cluster->NodeNamed("fsrv1").rdmaPort;
  cluster->Kill("fsrv1");
  cluster->Start("fsrv1");
  EXPECT_EQ(cluster->NodeNamed("fsrv1").rdmaPort, port);

  AwaitRdma();
  const int writtenBefore = WrittenByPeers();
  EXPECT_TRUE(SameBytes(Read(BlockSize, bytes.size() - BlockSize), bytes.substr(BlockSize)));
  EXPECT_EQ(WrittenByPeers() - writtenBefore, static_cast<int>(bytes.size() - BlockSize));
}

}  // namespace
}  // namespace vekt::fs
