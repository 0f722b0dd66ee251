// Read replies on the roads where a server writes the data into pages of this process's shared
// segment: a server on this host, which writes plain and compressed blocks where they lie in the
// file's pages, or one that reaches in from afar, which writes them from the start of each page or
// seals them across the pages and a spare. The pages are the caller's own or the pool's, as the
// input chooses; the reply is made as such a server makes it and then perhaps damaged, or its
// message is taken as it comes and the pages hold the input's bytes. A hostile server may also
// send bytes on the socket after all.
//
// A reply that was left whole delivers exactly the file's bytes. No reply makes the client write
// into a page of the segment that it did not offer, and every page goes back to the pool.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compress/compressor.h"
#include "file/data/page.h"
#include "file/data/read_buffers.h"
#include "file/data/shmem.h"
#include "fuzz/fuzz.h"
#include "proto/fileserver.pb.h"
#include "security/payload_cipher.h"
#include "tests/support/sandbox/sandbox.h"

using namespace vekt::fs;

namespace {

constexpr int kPages = 24;
constexpr uint8_t kUntouched = 0xa5;

int g_available = 0;

uint32_t ChecksumOf(const std::string& bytes, size_t offsetInBlock) {
  const iovec entry = {const_cast<char*>(bytes.data()), bytes.size()};
  return IovCursor(std::span(&entry, 1)).Checksum(bytes.size(), offsetInBlock);
}

std::string Compressible(FuzzedDataProvider& in) {
  std::string bytes;
  while (bytes.size() < BlockSize) {
    const size_t run = in.ConsumeIntegralInRange<size_t>(1, 300);
    bytes.append(std::min(run, BlockSize - bytes.size()), in.ConsumeIntegral<char>());
  }
  return bytes;
}

uint8_t* PageAt(uint32_t index) { return shmem().GetShmBase() + uint64_t{index} * BlockSize; }

struct Made {
  std::string expected;  // What the caller must get, if the reply is left whole.
  bool whole = false;
};

// Writes the blocks of [offset, offset + length) into the offered pages, as a server would. Only
// a remote server seals them, and only into pool pages.
Made Serve(FuzzedDataProvider& in, const ReadFileRequest& request, bool local, bool poolPages,
           uint64_t offset, size_t length, ReadFileResponse* reply) {
  Made made;
  reply->set_status(0);
  reply->set_count(static_cast<uint32_t>(length));
  reply->set_isremote(!local);
  std::vector<std::string> blocks;
  size_t left = length;
  for (size_t i = 0; left > 0; ++i) {
    const size_t skipped = i == 0 ? OffsetInLastBlock(offset) : 0;
    const size_t wanted = std::min(left, BlockSize - skipped);
    left -= wanted;
    std::string block;
    bool compressed = false;
    const uint32_t codes[] = {CompressionType::LZF, CompressionType::LZ4, CompressionType::ZLIB};
    const uint32_t code = in.PickValueInArray(codes);
    if (wanted == BlockSize - skipped && in.ConsumeBool()) {
      const std::string whole = Compressible(in);
      std::string packed(BlockSize, '\0');
      iovec out = {packed.data(), packed.size()};
      uint16_t packedLen = 0;
      if (Compressor::Compress(code, reinterpret_cast<const uint8_t*>(whole.data()), BlockSize,
                               &out, 1, &packedLen, nullptr) == 0) {
        block = packed.substr(0, packedLen);
        made.expected += whole.substr(skipped, wanted);
        compressed = true;
      }
    }
    if (!compressed) {
      block = in.ConsumeBytesAsString(wanted);
      block.resize(wanted, 'p');
      made.expected += block;
    }
    ReadResponseBlockInfo* info = reply->add_blockinfo();
    info->set_length(static_cast<uint32_t>(block.size()));
    info->set_crc(ChecksumOf(block, skipped));
    info->set_iscompressed(compressed);
    if (compressed) info->set_compressortype(code);
    blocks.push_back(block);
  }

  const bool sealed = !local && poolPages && in.ConsumeIntegralInRange(0, 3) == 0;
  if (sealed) {
    std::string plain;
    for (const std::string& block : blocks) plain += block;
    reply->mutable_datakey()->set_key(std::string(32, 'd'));
    std::string cipher(PayloadCipher::GetEncryptedSize(static_cast<int>(plain.size())), '\0');
    FUZZ_CHECK(PayloadCipher::Encrypt(
                   &reply->datakey(), reinterpret_cast<const uint8_t*>(plain.data()),
                   static_cast<int>(plain.size()), reinterpret_cast<uint8_t*>(cipher.data()),
                   static_cast<int>(cipher.size()), nullptr) == 0);
    // Across the offered pages in turn, which are enough only with the spare.
    if (cipher.size() > request.shmindex_size() * BlockSize) return made;
    for (size_t at = 0, page = 0; at < cipher.size(); at += BlockSize, ++page) {
      const size_t part = std::min(BlockSize, cipher.size() - at);
      std::memcpy(PageAt(request.shmindex(page)), cipher.data() + at, part);
    }
  } else {
    if (blocks.size() > static_cast<size_t>(request.shmindex_size())) return made;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const bool inPlace = local && !reply->blockinfo(i).iscompressed();
      const size_t at = inPlace && i == 0 ? OffsetInLastBlock(offset) : 0;
      std::memcpy(PageAt(request.shmindex(i)) + at, blocks[i].data(), blocks[i].size());
    }
  }
  made.whole = true;

  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: {  // A byte in a page changes.
      const int page = in.ConsumeIntegralInRange(0, request.shmindex_size() - 1);
      PageAt(request.shmindex(page))[in.ConsumeIntegralInRange<size_t>(0, BlockSize - 1)] ^=
          static_cast<uint8_t>(in.ConsumeIntegralInRange(1, 255));
      made.whole = false;  // Unless the byte lies where nothing is read; no longer checked.
      break;
    }
    case 1:
      reply->set_count(in.ConsumeIntegral<uint32_t>());
      made.whole = false;
      break;
    case 2: {
      ReadResponseBlockInfo* info =
          reply->mutable_blockinfo(in.ConsumeIntegralInRange(0, reply->blockinfo_size() - 1));
      info->set_length(in.ConsumeIntegral<uint32_t>() % (2 * BlockSize));
      if (in.ConsumeBool()) info->set_iscompressed(!info->iscompressed());
      if (in.ConsumeBool()) info->set_compressortype(in.ConsumeIntegralInRange(0, 40));
      made.whole = false;
      break;
    }
    case 3:
      if (in.ConsumeBool()) {
        reply->set_isremote(!reply->isremote());
      } else {
        reply->mutable_datakey()->set_key(in.ConsumeBytesAsString(32));
      }
      made.whole = false;
      break;
    case 4:
      if (in.ConsumeBool()) reply->clear_blockinfo();
      made.whole = false;
      break;
    default:
      break;
  }
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  FUZZ_CHECK(shmem().Init(kPages, 0, 0) == 0);
  g_available = shmem().GetNumAvailPages();
  FUZZ_CHECK(g_available == kPages);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Shmem& segment = shmem();
  std::memset(segment.GetShmBase(), kUntouched, segment.GetShmSize());

  const bool local = in.ConsumeBool();
  const bool asItComes = in.ConsumeIntegralInRange(0, 7) == 0;
  const uint64_t offset = in.ConsumeIntegralInRange<uint64_t>(0, 3 * BlockSize);
  const size_t length = in.ConsumeIntegralInRange<size_t>(1, 3 * BlockSize);
  const size_t numPages = BlocksTouched(offset, length);

  // The caller's buffers: pages of the segment, one per block and each starting a page, or memory
  // of its own cut as the input says.
  std::vector<uint8_t*> callerPages;
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  std::vector<iovec> destination;
  if (in.ConsumeBool()) {
    for (size_t i = 0, at = 0; i < numPages; ++i) {
      uint8_t* page = segment.AllocPage();
      FUZZ_CHECK(page != nullptr);
      callerPages.push_back(page);
      const size_t room =
          std::min(BlockSize - (i == 0 ? OffsetInLastBlock(offset) : 0), length - at);
      destination.push_back({page, room});
      at += room;
    }
  } else {
    for (size_t at = 0; at < length;) {
      const size_t part =
          in.ConsumeBool() ? length - at : in.ConsumeIntegralInRange<size_t>(1, length - at);
      buffers.push_back(std::make_unique<uint8_t[]>(part));
      destination.push_back({buffers.back().get(), part});
      at += part;
    }
  }

  ReadFileRequest request;
  ReadFileResponse reply;
  ReadBuffers read;
  read.Prepare({IovCursor(destination), offset, length, false, {}}, &reply);
  const bool spare = !local && in.ConsumeBool();
  if (!callerPages.empty()) {
    FUZZ_CHECK(read.OfferCallerPages(&request));
  } else {
    FUZZ_CHECK(read.OfferPoolPages(&request, spare));
  }
  const size_t numOffered = request.shmindex_size();
  FUZZ_CHECK(numOffered == numPages + (callerPages.empty() && spare ? 1 : 0));
  std::vector<bool> isOffered(kPages);
  for (const int index : request.shmindex()) {
    FUZZ_CHECK(index >= 0 && index < kPages && !isOffered[index]);
    isOffered[index] = true;
  }

  Made made;
  if (asItComes) {
    if (!reply.ParsePartialFromString(in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>()))) {
      reply.Clear();
    }
    for (const int index : request.shmindex()) {
      const std::string bytes = in.ConsumeBytesAsString(BlockSize);
      std::memcpy(PageAt(index), bytes.data(), bytes.size());
    }
  } else {
    made = Serve(in, request, local, callerPages.empty(), offset, length, &reply);
  }
  // Bytes on the socket as well, which this road does not expect.
  std::string wire;
  if (in.ConsumeIntegralInRange(0, 7) == 0) wire = in.ConsumeBytesAsString(3 * BlockSize);
  if (!wire.empty()) {
    int numIovs = 0;
    iovec* iovs = nullptr;
    ReadBuffers::SetupReadIovCB(&read, static_cast<int>(wire.size()), false, &numIovs, &iovs);
    size_t placed = 0;
    for (int i = 0; i < numIovs && placed < wire.size(); ++i) {
      const size_t part = std::min(iovs[i].iov_len, wire.size() - placed);
      std::memcpy(iovs[i].iov_base, wire.data() + placed, part);
      placed += part;
    }
    FUZZ_CHECK(placed == wire.size());
    made.whole = false;
  }

  const ReadBuffers::Outcome outcome = read.Deliver();
  if (made.whole) {
    FUZZ_CHECK(outcome == ReadBuffers::Outcome::kDelivered);
    std::string got;
    if (callerPages.empty()) {
      for (const iovec& part : destination) {
        got.append(static_cast<char*>(part.iov_base), part.iov_len);
      }
    } else {
      // Where the server wrote them: from the shift in the first page, from the start in the rest.
      for (size_t i = 0; i < callerPages.size(); ++i) {
        const size_t shift = i == 0 ? read.callerShift() : 0;
        FUZZ_CHECK(shift + destination[i].iov_len <= BlockSize);
        got.append(reinterpret_cast<char*>(callerPages[i]) + shift, destination[i].iov_len);
      }
    }
    FUZZ_CHECK(got == made.expected);
  }
  // The client wrote only into pages that it offered.
  static const std::vector<uint8_t> untouched(BlockSize, kUntouched);
  for (int index = 0; index < kPages; ++index) {
    if (!isOffered[index]) FUZZ_CHECK(std::memcmp(PageAt(index), untouched.data(), BlockSize) == 0);
  }

  read.Release();
  for (uint8_t* page : callerPages) segment.FreePage(page);
  FUZZ_CHECK(segment.GetNumAvailPages() == g_available);
  return 0;
}
