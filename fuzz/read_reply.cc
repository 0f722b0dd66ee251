// Read replies as a file server sends them: the reply message and the bytes that follow it on the
// socket, for a piece of a file that the input chooses, into the caller's buffers cut as it
// chooses. A reply is either taken as it comes, or made the way a server makes one (plain,
// compressed and sealed blocks with their checksums) and then perhaps damaged. A reply that was
// left whole must deliver exactly the file's bytes, or to a caller that keeps blocks as stored
// exactly the blocks sent; no reply may write outside the buffers.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compress/compressor.h"
#include "file/data/page.h"
#include "file/data/read_buffers.h"
#include "fuzz/fuzz.h"
#include "proto/fileserver.pb.h"
#include "security/payload_cipher.h"

using namespace vekt::fs;

namespace {

struct Reply {
  ReadFileResponse message;
  std::string wire;                 // What follows the message.
  std::string expected;             // What the caller must get, if `whole`.
  std::vector<std::string> blocks;  // As sent, for a caller that keeps them so.
  bool whole = false;
};

uint32_t ChecksumOf(const std::string& bytes, size_t offsetInBlock) {
  const iovec entry = {const_cast<char*>(bytes.data()), bytes.size()};
  return IovCursor(std::span(&entry, 1)).Checksum(bytes.size(), offsetInBlock);
}

// Bytes that compress: runs of the input's bytes.
std::string Compressible(FuzzedDataProvider& in, size_t length) {
  std::string bytes;
  while (bytes.size() < length) {
    const size_t run = in.ConsumeIntegralInRange<size_t>(1, 300);
    bytes.append(std::min(run, length - bytes.size()), in.ConsumeIntegral<char>());
  }
  return bytes;
}

Reply MakeReply(FuzzedDataProvider& in, uint64_t offset, size_t length) {
  Reply reply;
  ReadFileResponse& message = reply.message;
  message.set_status(0);
  message.set_count(static_cast<uint32_t>(length));
  std::string plain;
  bool described = in.ConsumeBool();
  size_t left = length;
  for (size_t i = 0; left > 0; ++i) {
    const size_t skipped = i == 0 ? OffsetInLastBlock(offset) : 0;
    const size_t wanted = std::min(left, BlockSize - skipped);
    left -= wanted;
    const uint32_t codes[] = {CompressionType::LZF, CompressionType::LZ4, CompressionType::ZLIB};
    const uint32_t code = in.PickValueInArray(codes);
    std::string block;
    bool compressed = false;
    if (in.ConsumeBool()) {
      const std::string whole = Compressible(in, BlockSize);
      std::string packed(BlockSize, '\0');
      iovec out = {packed.data(), packed.size()};
      uint16_t packedLen = 0;
      if (Compressor::Compress(code, reinterpret_cast<const uint8_t*>(whole.data()), BlockSize,
                               &out, 1, &packedLen, nullptr) == 0) {
        block = packed.substr(0, packedLen);
        reply.expected += whole.substr(skipped, wanted);
        compressed = described = true;
      }
    }
    if (!compressed) {
      block = in.ConsumeBytesAsString(wanted);
      block.resize(wanted, 'p');
      reply.expected += block;
    }
    ReadResponseBlockInfo* info = message.add_blockinfo();
    info->set_length(static_cast<uint32_t>(block.size()));
    info->set_crc(ChecksumOf(block, skipped));
    info->set_iscompressed(compressed);
    if (compressed && (code != CompressionType::LZF || in.ConsumeBool())) {
      info->set_compressortype(code);
    }
    plain += block;
    reply.blocks.push_back(block);
  }
  if (!described) message.clear_blockinfo();

  if (in.ConsumeIntegralInRange(0, 3) == 0) {  // Sealed, as on a secure cluster.
    message.mutable_datakey()->set_key(std::string(32, 'd'));
    reply.wire.resize(PayloadCipher::GetEncryptedSize(static_cast<int>(plain.size())));
    FUZZ_CHECK(PayloadCipher::Encrypt(
                   &message.datakey(), reinterpret_cast<const uint8_t*>(plain.data()),
                   static_cast<int>(plain.size()), reinterpret_cast<uint8_t*>(reply.wire.data()),
                   static_cast<int>(reply.wire.size()), nullptr) == 0);
  } else {
    reply.wire = plain;
  }
  reply.whole = true;

  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      if (!reply.wire.empty()) {
        reply.wire[in.ConsumeIntegralInRange<size_t>(0, reply.wire.size() - 1)] ^=
            static_cast<char>(in.ConsumeIntegralInRange(1, 255));
        reply.whole = false;
      }
      break;
    case 1:
      reply.wire.resize(in.ConsumeIntegralInRange<size_t>(0, reply.wire.size() + 100), 'x');
      reply.whole = false;
      break;
    case 2:
      message.set_count(in.ConsumeIntegral<uint32_t>());
      reply.whole = false;
      break;
    case 3:
      if (message.blockinfo_size() > 0) {
        ReadResponseBlockInfo* info =
            message.mutable_blockinfo(in.ConsumeIntegralInRange(0, message.blockinfo_size() - 1));
        info->set_length(in.ConsumeIntegral<uint32_t>());
        if (in.ConsumeBool()) info->set_iscompressed(!info->iscompressed());
        if (in.ConsumeBool()) info->set_compressortype(in.ConsumeIntegralInRange(0, 40));
        reply.whole = false;
      }
      break;
    default:
      break;
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool asItComes = in.ConsumeBool();
  const uint64_t offset = in.ConsumeIntegralInRange<uint64_t>(0, 3 * BlockSize);
  const size_t length = in.ConsumeIntegralInRange<size_t>(1, 3 * BlockSize);
  const bool skipCRCCheck = asItComes && in.ConsumeBool();

  // The caller's buffers, each exactly as long as the part of the piece that it takes.
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  std::vector<iovec> destination;
  for (size_t at = 0; at < length;) {
    const size_t part =
        in.ConsumeBool() ? length - at : in.ConsumeIntegralInRange<size_t>(1, length - at);
    buffers.push_back(std::make_unique<uint8_t[]>(part));
    destination.push_back({buffers.back().get(), part});
    at += part;
  }

  Reply reply;
  if (asItComes) {
    const std::string message = in.ConsumeBytesAsString(in.ConsumeIntegral<uint16_t>());
    if (!reply.message.ParsePartialFromString(message)) return 0;
    reply.wire = in.ConsumeRemainingBytesAsString();
  } else {
    reply = MakeReply(in, offset, length);
  }

  ReadBuffers read;
  // Or the caller keeps the blocks as they are stored, each in a page of its own.
  std::vector<std::unique_ptr<uint8_t[]>> pages;
  std::vector<iovec> stored;
  if (!asItComes && in.ConsumeIntegralInRange(0, 3) == 0) {
    for (size_t i = 0; i < BlocksTouched(offset, length); ++i) {
      pages.push_back(std::make_unique<uint8_t[]>(BlockSize));
      stored.push_back({pages.back().get(), BlockSize});
    }
  }
  read.Prepare({IovCursor(destination), offset, length, skipCRCCheck, stored}, &reply.message);
  int numIovs = 0;
  iovec* iovs = nullptr;
  ReadBuffers::SetupReadIovCB(&read, static_cast<int>(reply.wire.size()), false, &numIovs, &iovs);
  // The bytes on the socket go where the buffers say, and all of them find a place.
  size_t placed = 0;
  for (int i = 0; i < numIovs && placed < reply.wire.size(); ++i) {
    const size_t part = std::min(iovs[i].iov_len, reply.wire.size() - placed);
    std::memcpy(iovs[i].iov_base, reply.wire.data() + placed, part);
    placed += part;
  }
  FUZZ_CHECK(placed == reply.wire.size());

  const ReadBuffers::Outcome outcome = read.Deliver();
  if (reply.whole && !stored.empty()) {
    FUZZ_CHECK(outcome == ReadBuffers::Outcome::kDelivered);
    FUZZ_CHECK(reply.blocks.size() == stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      FUZZ_CHECK(std::string(static_cast<char*>(stored[i].iov_base), stored[i].iov_len) ==
                 reply.blocks[i]);
    }
  } else if (reply.whole) {
    FUZZ_CHECK(outcome == ReadBuffers::Outcome::kDelivered);
    std::string got;
    for (const iovec& part : destination)
      got.append(static_cast<char*>(part.iov_base), part.iov_len);
    FUZZ_CHECK(got == reply.expected);
  }
  read.Release();
  return 0;
}
