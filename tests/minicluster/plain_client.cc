/*
 * Implements a test client that builds file-server requests by hand and checks what comes back.
 * Prepare cuts bytes into checksummed blocks, Write or SendWrite sends them, and Read verifies and
 * expands the blocks of a reply. BindingTo turns a node's name into the connection for a call.
 * Once UseSharedMemory has set the segment, Write and Read pass data through it instead of the
 * socket, while SendWrite keeps to the socket.
 */
#include "tests/minicluster/plain_client.h"

#include <gtest/gtest.h>
#include <sys/shm.h>

#include "compress/compressor.h"
#include "rpc/binding/binding.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

// With blocks of 8192 bytes this makes a segment of 2 MiB, which bounds the data of one
// shared-memory write or read.
constexpr int kSegmentPages = 256;

// Byte by byte, to owe nothing to the checksum that the servers use.
uint32_t Checksum(std::string_view bytes, uint64_t offset) {
  // XORs the bytes as little-endian 32-bit words aligned to the file offset, not to the start of
  // the data. Bytes 01 02 at offset 3 go to shifts 24 and 0 and give 0x01000002. No bytes give 0.
  uint32_t sum = 0;
  for (const unsigned char byte : bytes) sum ^= uint32_t{byte} << (offset++ % 4 * 8);
  return sum;
}

uint8_t* MutableBytes(std::string& text) { return reinterpret_cast<uint8_t*>(text.data()); }

// Returns an empty string if compression fails, which Prepare takes as the sign to send the block
// plain. The output has room for one block only.
std::string Compressed(std::string block, FileCompressionType type) {
  std::string output(PlainClient::kBlock, '\0');
  iovec piece = {output.data(), output.size()};
  uint16_t length = 0;
  const int err =
      Compressor::Compress(type, MutableBytes(block), block.size(), &piece, 1, &length, {});
  return output.substr(0, err == 0 ? length : 0);
}

// A compressed block must expand to exactly one full block. Another size is recorded as a test
// failure, but the buffer is still returned.
std::string Expanded(std::string block, uint32_t type) {
  std::string output(PlainClient::kBlock, '\0');
  const iovec piece = {block.data(), block.size()};
  EXPECT_EQ(Compressor::Decompress(type, &piece, 1, MutableBytes(output), output.size()),
            output.size());
  return output;
}

}  // namespace

CredentialsMsg User(uint32_t uid, std::vector<uint32_t> gids) {
  CredentialsMsg user;
  user.set_uid(uid);
  user.mutable_gids()->Assign(gids.begin(), gids.end());
  return user;
}

PlainClient::PlainClient(MiniCluster& cluster, bool secure)
    : user(User(0, {0})), cluster_(cluster) {
  // The option is set before parsing is declared done, and the ticket is loaded only for a secure
  // cluster. Failures are recorded with EXPECT, as the ASSERT macros cannot be used in a
  // constructor.
  Security& security = *Security::GetSecurityInstance();
  EXPECT_EQ(security.SetClusterOption(cluster.name().c_str(), "secure", secure ? "true" : "false"),
            0);
  security.SetParsingDone();
  if (secure) {
    EXPECT_EQ(security.SetTicketAndKeyFile(MiniCluster::TicketFile().c_str()), 0);
  }
  EXPECT_GE(RpcThr::InitializeIndex(0, {.clusterName = cluster.name().c_str()}), 0);
}

RpcBinding* PlainClient::BindingTo(const std::string& name) {
  // The node is looked up on each call, so its current address and port are used.
  const MiniCluster::Node node = cluster_.NodeNamed(name);
  RpcBindingRequest request;
  request.add_ip()->set_host(static_cast<int32_t>(node.ip));
  request.set_port(node.port);
  request.set_peerid(node.id);
  request.set_clustername(cluster_.name());
  return RpcBinding::GetBindingTo(&request);
}

void PlainClient::UseSharedMemory() {
  segmentId_ = shmget(IPC_PRIVATE, kSegmentPages * kBlock, 0600);
  segment_ = static_cast<char*>(shmat(segmentId_, nullptr, 0));
  // Marking the segment for removal at once means that it goes away with its last user, even after
  // a crash. Linux still lets others attach it by id until then.
  ASSERT_EQ(shmctl(segmentId_, IPC_RMID, nullptr), 0);
}

int PlainClient::Mkdir(const std::string& node, const FidMsg& parent, const std::string& name) {
  MkdirRequest request;
  *request.mutable_parent() = parent;
  request.set_name(name);
  MkdirResponse reply;
  return Call(node, MkdirProc, request, reply);
}

int PlainClient::Getattr(const std::string& node, const FidMsg& fid) {
  GetattrRequest request;
  *request.mutable_node() = fid;
  GetattrResponse reply;
  return Call(node, GetattrProc, request, reply);
}

PlainClient::Transfer PlainClient::Prepare(const FidMsg& fid, uint64_t offset,
                                           std::string_view bytes, FileCompressionType type) {
  Transfer transfer;
  WriteFileRequest& request = transfer.request;
  *request.mutable_fid() = fid;
  request.set_offset(offset);
  request.set_count(bytes.size());
  request.set_isremote(true);
  request.set_checkpermsforowner(true);
  if (type != FCT_OFF) request.set_compressortype(type);
  while (!bytes.empty()) {
    // The first piece ends at a block boundary. For 10000 bytes at offset 8000 the pieces are 192,
    // 8192 and 1616 bytes long, and only the middle one may be compressed.
    const std::string plain(bytes.substr(0, kBlock - offset % kBlock));
    const std::string packed = plain.size() == kBlock ? Compressed(plain, type) : "";
    const std::string& sent = packed.empty() ? plain : packed;
    WriteRequestBlockInfo& block = *request.add_blockinfo();
    block.set_iscompressed(!packed.empty());
    block.set_length(sent.size());
    // The checksum covers the bytes as sent, compressed or not, but is aligned by the offset of
    // the plain data.
    block.set_crc(Checksum(sent, offset));
    transfer.data += sent;
    // Progress is counted in plain bytes, since the packed length says nothing about the position
    // in the file.
    bytes.remove_prefix(plain.size());
    offset += plain.size();
  }
  return transfer;
}

int PlainClient::Write(const Transfer& transfer, std::string node, FSProg proc) {
  if (node.empty()) node = cluster_.MasterOf(transfer.request.fid().cid());
  // Works on a copy, so the caller can send the same transfer again, to another node for instance.
  auto [request, data] = transfer;
  WriteFileResponse reply;
  if (!segment_) {
    const iovec buffer = {data.data(), data.size()};
    return Call(node, proc, request, reply, {.requestData = {&buffer, 1}});
  }
  request.set_isremote(false);
  request.set_shmsegid(segmentId_);
  // The data always starts at the segment's first byte, so concurrent writes would overwrite each
  // other.
  data.copy(segment_, data.size());
  uint32_t position = 0;
  for (WriteRequestBlockInfo& block : *request.mutable_blockinfo()) {
    // Describes each block as two pieces that follow one another. A length of 5 gives 2 and 3, so
    // an odd byte is not lost.
    for (const uint32_t length : {block.length() / 2, block.length() - block.length() / 2}) {
      ShmIovec& piece = *block.add_shmiov();
      piece.set_base(std::exchange(position, position + length));
      piece.set_len(length);
    }
  }
  return Call(node, proc, request, reply);
}

void PlainClient::SendWrite(Transfer& transfer, iovec& buffer, WriteFileResponse& reply,
                            CallbackFunc* done, void* arg, std::string node) {
  if (node.empty()) node = cluster_.MasterOf(transfer.request.fid().cid());
  if (!transfer.request.has_creds()) *transfer.request.mutable_creds() = user;
  // The caller owns the iovec because the call may still need it after this function has returned.
  buffer = {transfer.data.data(), transfer.data.size()};
  (void)RpcThr::SendRequest(BindingTo(node), FileServerProgramId, FileWriteMCProc,
                            &transfer.request, &reply,
                            {.requestData = {&buffer, 1}, .asyncCB = done, .asyncCBarg = arg});
}

ReadFileRequest PlainClient::ReadRequest(const FidMsg& fid, uint64_t offset, uint32_t count) {
  ReadFileRequest request;
  *request.mutable_fid() = fid;
  request.set_offset(offset);
  request.set_count(count);
  request.set_isremote(true);
  request.set_maxcompressortype(FCT_ZLIB);
  request.set_checkpermsforowner(true);
  return request;
}

int PlainClient::Read(const std::string& node, ReadFileRequest request, std::string* bytes,
                      FSProg proc, ReadFileResponse* replyOut) {
  if (segment_) {
    request.set_isremote(false);
    request.set_shmsegid(segmentId_);
    // Lists the pages from last to first, so block 0 lands in page 255 and block 1 in page 254.
    // Reading them back must go by the index, not by adjacency.
    for (int page = kSegmentPages; page-- > 0;) request.add_shmindex(page);
  }
  std::string data(request.count() + 32, '\0');
  iovec buffer = {data.data(), data.size()};
  ReadFileResponse reply;
  // On an error neither `bytes` nor `replyOut` is touched.
  if (const int err = Call(node, proc, request, reply, {.replyData = {&buffer, 1}})) return err;
  if (replyOut) *replyOut = reply;
  EXPECT_EQ(reply.isremote(), request.isremote());
  if (reply.has_datakey()) {
    // Decrypts from a copy back into `data`, where the loop below looks for the blocks.
    std::string sealed = data;
    EXPECT_EQ(Security::Decrypt(&reply.datakey(), MutableBytes(sealed), reply.encryptedlength(),
                                MutableBytes(data), data.size(), nullptr),
              0);
  }

  bytes->clear();
  const char* next = data.data();
  for (int i = 0; i < reply.blockinfo_size(); ++i) {
    const ReadResponseBlockInfo& info = reply.blockinfo(i);
    const uint64_t offset = request.offset() + bytes->size();
    // Only the first block can start inside its page: at offset 8000 it begins at byte 8000 of
    // page 255, and the next one at byte 0 of page 254.
    if (segment_) next = segment_ + request.shmindex(i) * kBlock + offset % kBlock;
    const std::string block(std::exchange(next, next + info.length()), info.length());
    // The check comes before expansion, as the checksum covers the bytes as received. On a
    // mismatch `bytes` keeps the blocks before the bad one.
    if (Checksum(block, offset) != info.crc()) return EBADMSG;
    *bytes += info.iscompressed() ? Expanded(block, info.compressortype()) : block;
  }
  // The reply counts expanded bytes, not those transferred.
  EXPECT_EQ(bytes->size(), reply.count());
  return 0;
}

}  // namespace vekt::fs
