// The blocking and the asynchronous tiered reads side by side: a cluster whose volume lies on an
// erasure-coded tier behind the stand-in's gateway, the files offloaded to it, and reads through
// the driver that a test's parameter names.
#pragma once

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cluster/identity/thread_user.h"
#include "cluster/identity/user_info.h"
#include "file/async/start_and_wait.h"
#include "file/data/read_args.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_ref.h"
#include "minicluster/control/control.pb.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_client.h"
#include "tier/async/async_tiered_reads.h"

namespace vekt::fs {

inline constexpr uint64_t kCluster = 65536;
inline constexpr uint64_t kChunk = 4 * kCluster;

inline const MiniCluster::Proc kScan(FileServerProgramId, FileClusterScanProc);
inline const MiniCluster::Proc kLocations(FERRYGatewayServerProgramId,
                                          ferrygateway::GetVcdLocationsProc);
inline const MiniCluster::Proc kGatewayRead(FERRYGatewayServerProgramId,
                                            ferrygateway::VcdDataReadProc);
inline const MiniCluster::Proc kRead(FileServerProgramId, FileReadMCProc);
inline const MiniCluster::Proc kGetattr(FileServerProgramId, GetattrProc);

inline ScopedUser As(uint32_t uid) {
  return ScopedUser(UserInfo{.uid = uid, .egid = uid, .gids = {uid}});
}

inline std::string Noise(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Files of an erasure-coded tier behind the stand-in's gateway, every cluster purged. Reads go
// through the driver that the test's parameter names, without the data path's restarts.
class TieredDrivers : public testing::TestWithParam<bool> {
 public:
  TieredDrivers() {
    MakeVolume("cold", EcTier(gateway.id, gateway.ip, gateway.port));
    // Its requests would mingle with the reads' own.
    client->readAheads().set_enabled(false);
  }

  // An erasure-coded tier whose gateway listens at `ip` (first octet in the top byte) and `port`.
  static minicluster::VolumeTierRecord EcTier(uint64_t id, uint32_t ip, uint16_t port) {
    minicluster::VolumeTierRecord tier;
    GatewayInfo& info = *tier.mutable_gateway();
    info.set_gatewayid(static_cast<int64_t>(id));
    IPAddress& address = *info.add_serveraddresses();
    address.set_host(static_cast<int32_t>(ip));
    address.set_port(port);
    info.set_port(port);
    tier.set_ectier(true);
    tier.set_stripedepthmb(1);
    return tier;
  }

  // A volume at /`name` of that tier, of small chunks, where the next files go.
  void MakeVolume(const std::string& name, const minicluster::VolumeTierRecord& tier) {
    cluster.CreateVolume(name, "/" + name);
    cluster.SetVolumeTier(name, tier);
    SetattrMsg small;
    small.set_chunksize(kChunk);
    cluster.SetAttr("/" + name, small);
    root_ = "/" + name + "/";
    dir_.clear();
  }

  bool async() const { return GetParam(); }

  // Writes and offloads a file of `size` bytes; a larger `fileSize` extends it past them, with
  // no chunks where nothing was written.
  InodeRef MakeFile(const std::string& name, size_t size, FileCompressionType ctype = FCT_LZ4,
                    uint64_t fileSize = 0) {
    const std::string path = root_ + dir_ + name;
    bytes = Noise(size, size + name.size());
    cluster.Put(path, bytes);
    if (fileSize > size) {
      SetattrMsg longer;
      longer.set_size64(fileSize);
      cluster.SetAttr(path, longer);
    }
    minicluster::OffloadCommand offload;
    offload.set_ctype(ctype);
    auto& all = *offload.add_purge();
    all.set_offset(0);
    all.set_length(size);
    cluster.Offload(path, offload);
    stripelets.clear();
    for (const std::string& entry : cluster.List("/.tier")) {
      stripelets.push_back(cluster.Stat("/.tier/" + entry).fid.cinum());
    }
    VekClntFileAttr fattr;
    const Fid fid(cluster.Stat(path).fid);
    EXPECT_EQ(client->GetAttr(fid, &fattr), 0);
    return client->GetInodeTable().GetInodeWithRef2(fid, fattr);
  }

  // The held `inode`'s attributes, read afresh from its file server.
  void Refresh(Inode& inode) {
    inode.InvalidateAttrs();
    VekClntFileAttr fattr;
    ASSERT_EQ(client->DoGetAttr(inode.primaryFid(), &fattr), 0);
    client->GetInodeTable().CacheThisInode(inode.primaryFid(), fattr,
                                           {.touch = true, .updateIfCreated = true});
  }

  // Where the next files go: a directory of chunks of `chunkSize` bytes.
  void UseChunks(uint64_t chunkSize) {
    const std::string dir = "c" + std::to_string(chunkSize);
    SetattrMsg attr;
    attr.set_chunksize(chunkSize);
    cluster.MakeDir(root_ + dir, attr);
    dir_ = dir + "/";
  }

  bool IsStripelet(const FidMsg& fid) const {
    return std::count(stripelets.begin(), stripelets.end(), fid.cinum()) > 0;
  }
  std::function<bool(const ReadFileRequest&)> StripeletRead() const {
    return [this](const ReadFileRequest& request) { return IsStripelet(request.fid()); };
  }
  static std::function<bool(const ReadFileRequest&)> ReadOf(const FidMsg& fid) {
    return [fid](const ReadFileRequest& request) { return request.fid().cinum() == fid.cinum(); };
  }
  // The stripelets that the file servers were asked to read since the calls were last cleared, a
  // read each, in order.
  std::vector<FidMsg> StripeletsRead() {
    std::vector<FidMsg> read;
    for (const ReadFileRequest& request : cluster.Requests<ReadFileRequest>(kRead)) {
      if (IsStripelet(request.fid())) read.push_back(request.fid());
    }
    return read;
  }

  // Reads `length` bytes at `offset` into `got`, cut into buffers of the `cuts` lengths in turn
  // (one buffer without them): the driver's result.
  int Read(Inode& inode, uint64_t offset, uint32_t length, std::string* got,
           const std::vector<size_t>& cuts = {}, const CredentialsMsg* creds = nullptr) {
    got->assign(length, '\x5A');
    std::vector<iovec> iov;
    for (size_t at = 0, k = 0; at < length; ++k) {
      const size_t size = cuts.empty() ? length : std::min(cuts[k % cuts.size()], length - at);
      iov.push_back({got->data() + at, size});
      at += size;
    }
    bool eof = false;
    return ReadWith({.inode = &inode,
                     .startOff = offset,
                     .reqLength = length,
                     .iov = iov,
                     .eofp = &eof,
                     .creds = creds});
  }

  int ReadWith(const ReadArgs& args) {
    if (!async()) return client->tieredReads().TieredReadRPC(args);
    int nread = 0;
    const int err = StartAndWait(client->asyncTieredReads().TieredReadAsync(args, &nread));
    return err != 0 ? -err : nread;
  }

  // The back-offs of a second or more that the reads waited out since the clock was made.
  std::vector<std::chrono::microseconds> Backoffs() const {
    std::vector<std::chrono::microseconds> waits;
    for (const auto wait : clock.SkippedSleeps()) {
      // In whole seconds: a sleep ends on the clock's next tick after its deadline.
      if (wait >= std::chrono::seconds(1))
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
    }
    return waits;
  }

  ManualClock clock;
  MiniCluster cluster;
  const MiniCluster::Node gateway = cluster.StartGateway("gateway");
  TestClient client{cluster};
  std::string bytes;
  std::vector<uint32_t> stripelets;
  std::string root_;
  std::string dir_;
};

}  // namespace vekt::fs
