#include "minicluster/node/call_kinds.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>

#include "proto/dbserver.pb.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/runnelserver.pb.h"

namespace vekt::fs::minicluster {

// The value that a parse of `message` would give a varint field of its own (the last one that it
// holds, 0 for none), read without parsing the rest; none for a message that does not read.
std::optional<uint64_t> VarintField(std::span<const uint8_t> message, int number) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(message.data(), static_cast<int>(message.size()));
  uint64_t value = 0;
  while (const uint32_t tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == number &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      if (!in.ReadVarint64(&value)) return std::nullopt;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  return in.ConsumedEntireMessage() ? std::optional(value) : std::nullopt;
}

// The bytes of a length-delimited field of `message`; none for a message that does not read, lacks
// the field or holds it more than once (which a parser would merge into one).
std::optional<std::string_view> BytesField(std::span<const uint8_t> message, int number) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(message.data(), static_cast<int>(message.size()));
  std::optional<std::string_view> value;
  while (const uint32_t tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == number &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      const void* data = nullptr;
      int size = 0;
      if (!in.ReadVarint32(&length) || !in.GetDirectBufferPointer(&data, &size) ||
          static_cast<uint32_t>(size) < length || value) {
        return std::nullopt;
      }
      value = std::string_view(static_cast<const char*>(data), length);
      in.Skip(static_cast<int>(length));
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  return in.ConsumedEntireMessage() ? value : std::nullopt;
}

namespace {

// How many bytes a gateway's data read asks for, as its procedure reads the request: by an
// object's token (or without a location token), the object form's length; else the sum of the
// lengths of the VCD ranges. None for a request that does not read.
std::optional<uint64_t> GatewayReadLength(std::span<const uint8_t> message) {
  using google::protobuf::internal::WireFormatLite;
  using Request = ferrygateway::VcdDataReadRequest;
  google::protobuf::io::CodedInputStream in(message.data(), static_cast<int>(message.size()));
  bool objectToken = false;
  bool locationToken = false;
  uint32_t objectLength = 0;
  uint64_t vcdLengths = 0;
  while (const uint32_t tag = in.ReadTag()) {
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    const auto type = WireFormatLite::GetTagWireType(tag);
    uint64_t value = 0;
    if (number == Request::kObjtokenFieldNumber) objectToken = true;
    if (number == Request::kVcdlocationtokenFieldNumber) locationToken = true;
    if (number == Request::kObjlenFieldNumber && type == WireFormatLite::WIRETYPE_VARINT) {
      if (!in.ReadVarint64(&value)) return std::nullopt;
      objectLength = static_cast<uint32_t>(value);
    } else if (number == Request::kVcdlenFieldNumber && type == WireFormatLite::WIRETYPE_VARINT) {
      if (!in.ReadVarint64(&value)) return std::nullopt;
      vcdLengths += static_cast<uint32_t>(value);
    } else if (number == Request::kVcdlenFieldNumber &&
               type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      // The packed form, which a parser takes as well.
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return std::nullopt;
      const auto limit = in.PushLimit(static_cast<int>(length));
      while (in.BytesUntilLimit() > 0) {
        if (!in.ReadVarint64(&value)) return std::nullopt;
        vcdLengths += static_cast<uint32_t>(value);
      }
      in.PopLimit(limit);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  if (!in.ConsumedEntireMessage()) return std::nullopt;
  return objectToken || !locationToken ? objectLength : vcdLengths;
}

}  // namespace

bool IsFileWrite(const IncomingCall& call) {
  return call.programId == FileServerProgramId &&
         (call.procedureId == FileWriteProc || call.procedureId == FileWriteMCProc);
}

// The object that a file write writes, by its container and inode number as its request names
// them (a write that leaves the uniquifier unknown writes the same object as one that gives it);
// none for any other call, and for a request whose fid does not read or lacks either number, which
// the procedure refuses.
std::optional<FidMsg> WrittenFid(const IncomingCall& call) {
  if (!IsFileWrite(call)) return std::nullopt;
  const std::optional<std::string_view> bytes =
      BytesField(call.msg, WriteFileRequest::kFidFieldNumber);
  FidMsg fid;
  if (!bytes || !fid.ParseFromArray(bytes->data(), static_cast<int>(bytes->size())) ||
      !fid.has_cid() || !fid.has_cinum()) {
    return std::nullopt;
  }
  return fid;
}

std::optional<std::string> WrittenObject(const IncomingCall& call) {
  const std::optional<FidMsg> fid = WrittenFid(call);
  if (!fid) return std::nullopt;
  return std::to_string(fid->cid()) + "." + std::to_string(fid->cinum());
}

// Whether a write may be worth a worker's time: one of many blocks, which takes the RPC thread
// long enough that the calls behind it (writes of other spill files among them) should not wait.
// A worker then serves it, and the RPC thread reads the next calls meanwhile.
bool IsLargeWrite(const IncomingCall& call) {
  constexpr uint32_t kLargeWrite = 64 << 10;
  const auto count = VarintField(call.msg, WriteFileRequest::kCountFieldNumber);
  return count && static_cast<uint32_t>(*count) >= kLargeWrite;
}

BlockSpan WrittenBlocks(const IncomingCall& call) {
  constexpr uint64_t kBlock = 8 << 10;
  const auto offset = VarintField(call.msg, WriteFileRequest::kOffsetFieldNumber);
  const auto count = VarintField(call.msg, WriteFileRequest::kCountFieldNumber);
  if (!offset || !count || *offset > UINT64_MAX - *count - kBlock) return {};
  return {*offset / kBlock, (*offset + std::max<uint64_t>(*count, 1) + kBlock - 1) / kBlock};
}

// Whether a call is a message fetch that may wait for rows: on the RPC thread such a fetch is set
// aside while it waits, and served again there, so that neither a worker's wake-up nor the hand-off
// of its reply back to the RPC thread comes between a put and the fetch's answer.
bool IsWaitingFetch(const IncomingCall& call) {
  if (call.programId != RunnelServerProgramId || call.procedureId != MessageFetchProc) return false;
  const auto canWait = VarintField(call.msg, MessageFetchRequest::kCanwaitFieldNumber);
  return canWait && *canWait != 0;
}

// Whether a call may run long enough that others should not wait behind it on the RPC thread:
// a read of more than 256 KiB or a scan of more than 128 KiB, of which several are best served side
// by side, a bulk import, which reads a whole spill file, or a message fetch that may be held for
// rows. A stream reads ahead in windows of 256 KiB, two at a time: served here, each costs the node
// no hand-off to a worker and back, which took a third of its time. The one field that decides is
// read without a parse of the request, which its procedure parses anyway; a request that does not
// read goes to a worker, which refuses it.
bool MayRunLong(const IncomingCall& call) {
  constexpr uint32_t kLargeRead = 256 << 10;
  constexpr uint32_t kLargeScan = 128 << 10;
  const auto field = [&call](int number) { return VarintField(call.msg, number); };
  switch (call.programId) {
    case FileServerProgramId: {
      if (call.procedureId != FileReadProc && call.procedureId != FileReadMCProc) return false;
      const auto count = field(ReadFileRequest::kCountFieldNumber);
      return !count || static_cast<uint32_t>(*count) > kLargeRead;
    }
    case DBServerProgramId: {
      if (call.procedureId == ImportSegmentProc || call.procedureId == ImportBucketProc) {
        return true;
      }
      if (call.procedureId != ScanProc) return false;
      const auto bufsz = field(ScanRequest::kBufszFieldNumber);
      return !bufsz || static_cast<uint32_t>(*bufsz) > kLargeScan;
    }
    case RunnelServerProgramId: {
      if (call.procedureId != MessageFetchProc) return false;
      const auto canWait = field(MessageFetchRequest::kCanwaitFieldNumber);
      return !canWait || *canWait != 0;
    }
    case ZSIServerProgramId:
      return false;
    case FERRYGatewayServerProgramId:
      // Its locations and reads come from the node's own store, as a file server's reads do; a
      // read is bounded as theirs are, by what it reads. Its other procedures reach other nodes.
      if (call.procedureId == ferrygateway::GetVcdLocationsProc) return false;
      if (call.procedureId == ferrygateway::VcdDataReadProc) {
        const std::optional<uint64_t> length = GatewayReadLength(call.msg);
        return length && *length > kLargeRead;
      }
      return true;
    default:
      // The cluster's own services, which may wait for each other.
      return true;
  }
}

bool IsTableGet(const IncomingCall& call) {
  return call.programId == DBServerProgramId && call.procedureId == GetProc;
}

}  // namespace vekt::fs::minicluster
