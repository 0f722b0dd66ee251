#include "rpc/binding/frame_writer.h"

#include <cerrno>
#include <optional>
#include <string>

#include "base/thread_kept.h"
#include "proto/rdma.pb.h"
#include "proto/rpcheader.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/frame/frame_layout.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/frame/header_codec.h"
#include "rpc/rdma_hooks.h"
#include "rpc/rpc_log.h"
#include "rpc/secure/frame_sealer.h"
#include "rpc/server/server.h"
#include "security/crypto/aes.h"

namespace vekt::fs {
namespace {

// The header each thread keeps for the frames it writes; a type of its own, so that no other
// keeper of an RpcHeader shares it.
struct WrittenHeader;

uint32_t HeaderFlags(const RpcBinding& binding) {
  const bool asFileServer = binding.server().fsrv() && !binding.mirror();
  return (binding.flags() & ~kBindingTakeAsFound) | (asFileServer ? kBindingFileServer : 0);
}

// The binding knows the peer's capabilities once all its live connections do. If they disagree it
// relies on none.
void SettleCapabilities(RpcBinding& binding) {
  std::optional<uint32_t> common;
  for (const RpcConnection& conn : binding.connections()) {
    if (!conn.hasSocket()) continue;
    if (!conn.handshake_) return;
    common = !common || *common == conn.peerCapabilities_ ? conn.peerCapabilities_ : 0;
  }
  binding.handshake_ = common.has_value();
  binding.peerCapabilities_ = common.value_or(0);
}

void AddAddress(const IpAddr& ip, RpcHeader* header) {
  if (ip.has_ipv4()) header->add_ipaddr(ip.ipv4());
  if (ip.has_ipv6()) header->add_ipv6addr(ip.ipv6().data(), ip.ipv6().size());
}

// Whether the header lists the host's own addresses, not the external ones nor none.
bool ListsLocalAddresses(const RpcBinding& binding) {
  const RpcServer& server = binding.server();
  return !server.isExternalIPConfigured() ||
         (!binding.external() && (binding.flags() == 0 || binding.internal()));
}

void WarnOfNoLocalAddresses() {
  VEKT_LOG_THROTTLED("Could not find local IP addresses, check VEKT_SUBNETS");
}

// Whether the header says how we are reached, by our external addresses or our own. A header that
// says nothing of it names no RDMA port either.
bool NamesHowWeAreReached(const RpcBinding& binding) {
  return (binding.server().isExternalIPConfigured() && binding.external()) ||
         ListsLocalAddresses(binding);
}

// Tells the peer how we are reached, so that it can use one binding for all our connections.
void AddAddressLists(const RpcBinding& binding, RpcHeader* header) {
  const RpcServer& server = binding.server();
  if (server.isExternalIPConfigured() && binding.external()) {
    for (const IpAddr& ip : server.externalIps()) AddAddress(ip, header);
    header->set_port(binding.extListenPort_);
  } else if (!ListsLocalAddresses(binding)) {
    return;
  } else {
    for (const IpAddr& ip : server.allLocalIps()) {
      if (!ip.isLoopBack()) AddAddress(ip, header);
    }
    if (server.GetNumLocalIpAddresses() == 0) WarnOfNoLocalAddresses();
    header->set_port(binding.listenPort_);
  }
  header->set_myid(server.hostId());
  header->set_rdmaport(0);
}

// The most a header may grow to with the access information it carries.
constexpr size_t kMaxHeaderWithAccessInfo = 511;

// What the access information adds to a header: the field's tag (two bytes, its number being
// above 15), its length as a varint and the information itself.
size_t AccessInfoFieldSize(size_t length) {
  size_t size = 2 + 1 + length;
  for (size_t rest = length >> 7; rest != 0; rest >>= 7) ++size;
  return size;
}

bool ServedByRdma(const RpcBinding& binding) {
  const RdmaHelper& rdma = *g_RdmaHelper;
  return rdma.GetRdmaServerFunc != nullptr &&
         rdma.GetRdmaServerFunc(binding.iid(), binding.moduleIdx()) != nullptr;
}

// The access information that the binding's endpoint has to send, if it fits a header that is
// `sizeWithout()` bytes on the wire without it; empty if none. Only where the binding is served by
// RDMA. Information left out is offered again by the headers that follow.
template <typename SizeWithout>
std::string AccessInfoToSend(RpcBinding& binding, const SizeWithout& sizeWithout) {
  const RdmaHelper& rdma = *g_RdmaHelper;
  if (rdma.GetRdmaAccessInfoFunc == nullptr) return {};
  RdmaAccessInfo info;
  rdma.GetRdmaAccessInfoFunc(&binding, &info);
  const size_t size = info.ByteSizeLong();
  if (size == 0) return {};
  if (sizeWithout() + AccessInfoFieldSize(size) > kMaxHeaderWithAccessInfo) {
    if (rdma.RdmaAccessInfoLeftOutFunc != nullptr) rdma.RdmaAccessInfoLeftOutFunc(&binding);
    return {};
  }
  return info.SerializeAsString();
}

// With an RDMA server for the binding's instance and module, the header names its port and
// carries the access information that the binding's endpoint has to send, if it fits. `sealing`
// is what the header grows by on the wire, once every other field is in it.
void AddRdma(RpcBinding& binding, RpcHeader* header, size_t sealing) {
  if (!ServedByRdma(binding)) return;
  if (NamesHowWeAreReached(binding)) header->set_rdmaport(binding.server().rdmaPort());
  std::string info =
      AccessInfoToSend(binding, [header, sealing] { return header->ByteSizeLong() + sealing; });
  if (!info.empty()) header->set_rdmaaccessinfo(std::move(info));
}

// Whether the header announces our capabilities: until they are settled, and in a reply to a peer
// that announced its own.
bool AnnouncesCapabilities(RpcBinding& binding, const FrameParams& params) {
  if (!binding.handshake_) SettleCapabilities(binding);
  return !binding.handshake_ || params.peerSentCapabilities;
}

void TraceHeader(const RpcWorkArea& wa, uint32_t flags) {
  const RpcBinding& binding = *wa.callBinding;
  VEKT_RPC_LOG(binding.server(), 3,
               "peer %s numIps %d capabilities %u  flags %u encryptProtobuf %d ",
               binding.GetPeerSockAddr(), binding.numIps(), kCapabilityClearMessage, flags,
               wa.encryptProtobuf_);
}

// The steady fields of the binding's headers, made again when what they are made from changed.
const SteadyHeader& SteadyFields(RpcBinding& binding, uint32_t headerFlags) {
  const RpcServer& server = binding.server();
  const SteadyHeader::Source source = {.headerFlags = headerFlags,
                                       .bindingFlags = binding.flags(),
                                       .listenPort = binding.listenPort_,
                                       .extListenPort = binding.extListenPort_,
                                       .addressGeneration = server.generation()};
  SteadyHeader& steady = binding.steadyHeader_;
  if (steady.source == source) [[likely]] {
    // As often as a header made afresh would.
    if (steady.noLocalAddresses) WarnOfNoLocalAddresses();
    return steady;
  }
  RpcHeader header;
  AddAddressLists(binding, &header);
  header.set_flags(headerFlags);
  steady.bytes = SteadyHeaderBytes::From(header);
  steady.noLocalAddresses = ListsLocalAddresses(binding) && server.GetNumLocalIpAddresses() == 0;
  steady.source = source;
  return steady;
}

}  // namespace

namespace {

// Every field of the header but the RDMA ones.
void BuildHeaderFields(const RpcWorkArea& wa, const FrameParams& params, RpcHeader* header) {
  RpcBinding& binding = *wa.callBinding;
  header->Clear();
  header->set_version(kRpcVersion);
  header->set_epoch(wa.callEpoch);
  header->set_program_proc(ProgramProc(wa.programId, wa.procedureId));
  header->set_sequence(wa.seqNo);
  header->set_callid(wa.callId);
  header->set_request(!wa.isReply());
  header->set_connid(wa.connId);
  header->set_flags(HeaderFlags(binding));
  if (wa.hasRdmaPayload_) header->set_hasrdmapayload(true);
  if (wa.doNotTimeout_) header->set_donottimeout(true);
  if (AnnouncesCapabilities(binding, params)) header->set_capabilities(kCapabilityClearMessage);
  TraceHeader(wa, header->flags());
  AddAddressLists(binding, header);
}

}  // namespace

void BuildHeader(const RpcWorkArea& wa, const FrameParams& params, RpcHeader* header) {
  BuildHeaderFields(wa, params, header);
  AddRdma(*wa.callBinding, header, 0);
}

namespace {

int ReportLayoutError(const RpcWorkArea& wa, const FrameBody& body, LayoutError error) {
  const RpcBinding& binding = *wa.callBinding;
  const RpcServer& server = binding.server();
  if (error == LayoutError::kBadHeader) {
    VEKT_RPC_LOG(server, 1, "hdr serialize failed");
    return ESRCH;
  }
  if (error == LayoutError::kBadMessage) {
    VEKT_RPC_LOG(
        server, 1,
        "rpcbinding: body serialize failed - RPC to %s program %d, procedure %d msglen %d ",
        binding.GetPeerSockAddr(), wa.programId, wa.procedureId, body.messageLen());
  } else if (body.isLoneBuffer()) {
    VEKT_RPC_LOG(server, 1, "rpcbinding: serialize failed, len %d too large, max %d allowed",
                 body.messageLen(), MaxMsgLenExtended);
  } else {
    VEKT_RPC_LOG(server, 1,
                 "rpcbinding: message too big - RPC to %s program %d, procedure %d msglen %d ",
                 binding.GetPeerSockAddr(), wa.programId, wa.procedureId, body.messageLen());
  }
  return E2BIG;
}

// The header is the frame's own fields around the binding's steady ones, the same bytes as the
// message that BuildHeader fills would serialise to.
int FrameClear(RpcWorkArea* wa, const FrameParams& params, const FrameBody& body, uint32_t* flags) {
  RpcBinding& binding = *wa->callBinding;
  *flags = HeaderFlags(binding);
  FrameHeaderFields fields = {.epoch = wa->callEpoch,
                              .programProc = ProgramProc(wa->programId, wa->procedureId),
                              .sequence = wa->seqNo,
                              .callId = wa->callId,
                              .request = !wa->isReply(),
                              .doNotTimeout = wa->doNotTimeout_,
                              .connId = wa->connId,
                              .hasRdmaPayload = wa->hasRdmaPayload_};
  if (AnnouncesCapabilities(binding, params)) fields.capabilities = kCapabilityClearMessage;
  TraceHeader(*wa, *flags);
  const SteadyHeaderBytes& steady = SteadyFields(binding, *flags).bytes;
  std::string accessInfo;
  if (ServedByRdma(binding)) {
    if (NamesHowWeAreReached(binding)) fields.rdmaPort = binding.server().rdmaPort();
    accessInfo = AccessInfoToSend(binding, [&] { return ComposedHeader(steady, fields).size(); });
    fields.rdmaAccessInfo = {reinterpret_cast<const uint8_t*>(accessInfo.data()),
                             accessInfo.size()};
  }
  const LayoutError error =
      LayOutClearFrame(ComposedHeader(steady, fields), body, binding.secure_, &wa->frame);
  return error == LayoutError::kNone ? 0 : ReportLayoutError(*wa, body, error);
}

int FrameSealed(RpcWorkArea* wa, const FrameParams& params, const FrameBody& body,
                RpcHeader* header) {
  FrameSeal seal;
  if (const int err = PrepareSeal(*wa, params.firstRequest, header, &seal)) return err;
  // Last, so that the fit counts the key fields and the sealing.
  AddRdma(*wa->callBinding, header, kGcmOverhead);
  int cipherErr = 0;
  const LayoutError error = LayOutSealedFrame(*header, body, seal, &wa->frame, &cipherErr);
  if (error == LayoutError::kNone) return 0;
  if (cipherErr == 0) return ReportLayoutError(*wa, body, error);
  VEKT_RPC_LOG(wa->callBinding->server(), 1, "Encryption of %s failed",
               error == LayoutError::kHeaderNotSealed ? "hdr" : "msg");
  return cipherErr;
}

void TraceFrame(const RpcWorkArea& wa, uint32_t flags) {
  const RpcBinding& binding = *wa.callBinding;
  const FramePrefix prefix = FramePrefix::Decode(wa.frame.head(), binding.secure_);
  VEKT_LOG("Peer %s program %d, procedure %d flags %u msgxor %u ", binding.GetPeerSockAddr(),
           wa.programId, wa.procedureId, flags, prefix.msgXor);
  VEKT_RPC_LOG(
      binding.server(), 5,
      "-->totalLen %d, ticketLen %d, hdrLen %d, reqLen %d, callid:%lld, seq:%lld, secure:%d",
      prefix.totalLen, prefix.ticketLen, prefix.hdrLen, prefix.msgLen, wa.callId, wa.seqNo,
      binding.secure_);
}

}  // namespace

int FormatMsg(RpcWorkArea* wa, const FrameParams& params) {
  RpcBinding& binding = *wa->callBinding;
  if (!wa->isReply()) ++binding.server().ipStats()[binding.ipStatIdx_].out;

  const FrameBody body(wa->isReply() ? wa->answerMsg : wa->requestMsg, wa->serializedMsg,
                       IovecSpan(wa->iov, wa->iovlen));
  uint32_t flags = 0;
  if (!wa->encryptMsg_) {
    if (const int err = FrameClear(wa, params, body, &flags)) return err;
  } else {
    // Keeps the memory of its address lists from frame to frame. A frame sent after the thread's
    // header is gone, from a later thread-local destructor, builds one of its own.
    const ThreadKept<RpcHeader, WrittenHeader>::Use kept;
    RpcHeader& header = *kept;
    BuildHeaderFields(*wa, params, &header);
    if (const int err = FrameSealed(wa, params, body, &header)) return err;
    flags = header.flags();
  }
  if (binding.server().tracelevel() >= 3) TraceFrame(*wa, flags);
  return 0;
}

}  // namespace vekt::fs
