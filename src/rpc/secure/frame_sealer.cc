/*
 * Chooses the key for each outgoing frame and encrypts the parts into their places. PrepareSeal
 * runs first, because it adds fields to the header and so changes its size; LayOutSealedFrame then
 * measures the header, reserves room for prefix, ticket, header and message in one buffer, and
 * fills it. FrameSeal carries the choice between them as views into key and ticket memory, so the
 * binding's keys must not change between the two calls.
 */
#include "rpc/secure/frame_sealer.h"

#include <algorithm>
#include <cerrno>

#include "proto/rpcheader.pb.h"
#include "proto/security.pb.h"
#include "rpc/binding/binding.h"
#include "rpc/frame/frame_prefix.h"
#include "rpc/frame/outgoing_frame.h"
#include "rpc/rpc_errors.h"
#include "rpc/rpc_log.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "security/payload_cipher.h"
#include "security/ticket/ticket_validator.h"

namespace vekt::fs {
namespace {

template <typename AnyTicket>
void UseUserKey(std::shared_ptr<const AnyTicket> ticket, FrameSeal* seal) {
  seal->key = ticket->userkey().key();
  // Moving the pointer does not move the ticket, so the view taken above stays valid. The owner
  // keeps the ticket alive with the seal, even if a refresh replaces the binding's own.
  seal->owner = std::move(ticket);
}

// The peer cannot tell which session key a new connection uses, so its first frame is sealed like
// the handshake, under our user key and with the ticket, and names the session key inside.
int ChooseRequestKey(const RpcWorkArea& wa, bool firstRequest, RpcHeader* header, FrameSeal* seal) {
  RpcBinding& binding = *wa.callBinding;
  const std::string* sessionKey = binding.sessionKeys_.GetSessionKey();
  const bool withTicket = firstRequest || wa.isAuthRequest_ || sessionKey == nullptr;
  auto ticket = withTicket ? binding.RequireTicket() : binding.ticketAndKeyToUse();
  // An unusable ticket stops even a request that the session key would seal, whereas having no
  // ticket stops only a frame that must carry one.
  if (ticket != nullptr && !TicketValidator::IsTicketAndKeyUsable(ticket.get())) return EKEYEXPIRED;
  if (!withTicket) {
    seal->key = *sessionKey;
    return 0;
  }
  if (ticket == nullptr) return kErrNoTicket;
  // NamesSessionKey at the other end looks for this field in a request that has a ticket but is no
  // handshake.
  if (sessionKey != nullptr) header->mutable_sessionkey()->set_key(*sessionKey);
  if (wa.isAuthRequest_) binding.handshakeTicket_ = ticket;
  seal->ticket = ticket->encryptedticket();
  UseUserKey(std::move(ticket), seal);
  return 0;
}

int ChooseReplyKey(const RpcWorkArea& wa, FrameSeal* seal) {
  RpcBinding& binding = *wa.callBinding;
  const RpcCallContext& request = *wa.context;
  const std::string* sessionKey = binding.sessionKeys_.GetSessionKey();
  // The caller learns the session key from this very reply, so it must be sealed under the user
  // key of the caller's ticket. The test comes first because ServeChallenge has installed the
  // session key before it replies.
  if (request.isAuthRequest && request.ticket != nullptr) {
    seal->key = request.ticket->userkey().key();
  } else if (sessionKey != nullptr) {
    seal->key = *sessionKey;
  } else if (auto ours = binding.ticketAndKeyToUse(); ours != nullptr && !request.knowsSessionKey) {
    VEKT_LOG("Using userkey as request arrived with it");
    UseUserKey(std::move(ours), seal);
  } else {
    VEKT_RPC_LOG(binding.server(), 1,
                 "Null key: Dropping reply (to be sent), seqno %lld binding epoch %u epoch %u ",
                 request.hdr.sequence(), request.bindingEpoch, binding.epoch());
    return ESTALE;
  }
  return 0;
}

// Renewal is the one moment at which a long-lived binding looks at its peer's ticket again.
int ProposeKeyIfDue(RpcBinding& binding, RpcHeader* header) {
  SessionKeys& keys = binding.sessionKeys_;
  if (!keys.SessionKeyNeedsRenewal(binding.era())) return 0;
  if (binding.connectState() != ConnectState::Connected) return 0;
  const auto obtained = binding.ticketObtained();
  if (obtained != nullptr && TicketValidator::IsTicketExpired(obtained.get())) return ETIME;
  // This frame is still sealed under the key already chosen. We switch in OpenWithSessionKeys,
  // once a frame from the peer opens with the proposed key.
  header->mutable_nextsessionkey()->set_key(keys.Proposal());
  header->set_keynum(keys.keyNum());
  return 0;
}

// Zero stays zero to match Encrypt, which writes nothing for empty input. A size of 100 gives 100
// + kGcmOverhead.
size_t SealedSize(size_t size) { return size == 0 ? 0 : size + kGcmOverhead; }

int Encrypt(std::string_view key, std::span<const uint8_t> plain, std::span<uint8_t> sealed) {
  if (plain.empty()) return 0;
  return PayloadCipher::Encrypt(
      reinterpret_cast<const uint8_t*>(key.data()), static_cast<int>(key.size()), plain.data(),
      static_cast<int>(plain.size()), sealed.data(), static_cast<int>(sealed.size()), nullptr);
}

LayoutError SealMessage(const FrameBody& body, std::string_view key, std::span<uint8_t> slot,
                        int* cipherErr) {
  SmallBuffer<4096> scratch;
  std::span<const uint8_t> plain = body.bytes();
  // An object has to be serialized before it can be encrypted, and goes through scratch; a body
  // that is bytes already is encrypted straight from the caller's memory.
  if (body.isObject()) {
    if (!body.SerializeMessage(scratch.Reset(body.messageLen()).data())) {
      return LayoutError::kBadMessage;
    }
    plain = scratch.bytes();
  }
  *cipherErr = Encrypt(key, plain, slot);
  return *cipherErr == 0 ? LayoutError::kNone : LayoutError::kMessageNotSealed;
}

}  // namespace

int PrepareSeal(const RpcWorkArea& wa, bool firstRequest, RpcHeader* header, FrameSeal* seal) {
  RpcBinding& binding = *wa.callBinding;
  const int err =
      wa.isReply() ? ChooseReplyKey(wa, seal) : ChooseRequestKey(wa, firstRequest, header, seal);
  if (err != 0) return err;
  seal->clearMessage = !wa.encryptProtobuf_ && binding.handshake_ &&
                       (binding.peerCapabilities_ & kCapabilityClearMessage) != 0;
  if (seal->clearMessage) header->set_flags(header->flags() | kHeaderFlagClearMessage);
  return ProposeKeyIfDue(binding, header);
}

LayoutError LayOutSealedFrame(const RpcHeader& header, const FrameBody& body, const FrameSeal& seal,
                              OutgoingFrame* frame, int* cipherErr) {
  // This call also caches the sizes that SerializeWithCachedSizesToArray relies on below, so the
  // header must not change in between.
  const size_t plainHdrLen = header.ByteSizeLong();
  const size_t msgLen = seal.clearMessage ? body.messageLen() : SealedSize(body.messageLen());
  // The limit also guarantees that the plain header fits into plainHeader below.
  if (SealedSize(plainHdrLen) > kMaxHdrLen) return LayoutError::kBadHeader;
  if (msgLen >= MaxMsgLenExtended) return LayoutError::kMessageTooLong;
  if (seal.ticket.size() > kMaxTicketLen) return LayoutError::kFrameTooLong;
  FramePrefix prefix = {.encrypted = true,
                        .ticketLen = static_cast<uint32_t>(seal.ticket.size()),
                        .hdrLen = static_cast<uint32_t>(SealedSize(plainHdrLen)),
                        .msgLen = static_cast<uint32_t>(msgLen)};
  if (!prefix.SetTotalLen(ComputeLenFromVecs(body.data()), true)) return LayoutError::kFrameTooLong;

  // Bytes that travel as they are stay in the caller's memory.
  const bool inPlace = seal.clearMessage && !body.isObject();
  // With a ticket of 200 bytes and a sealed header of 120, the header starts 200 bytes after the
  // prefix and the message 320 bytes after it.
  const size_t headerAt = FramePrefix::Size(true) + prefix.ticketLen;
  const size_t messageAt = headerAt + prefix.hdrLen;
  // A message that stays in place takes no room in the new buffer and is handed to the frame as a
  // view, like the bulk data.
  const std::span<uint8_t> head = frame->Build(
      messageAt + (inPlace ? 0 : msgLen), body.bytes().first(inPlace ? msgLen : 0), body.data());
  std::ranges::copy(seal.ticket, head.begin() + FramePrefix::Size(true));

  uint8_t plainHeader[kMaxHdrLen];
  header.SerializeWithCachedSizesToArray(plainHeader);
  *cipherErr = Encrypt(seal.key, {plainHeader, plainHdrLen}, head.subspan(headerAt, prefix.hdrLen));
  if (*cipherErr != 0) return LayoutError::kHeaderNotSealed;

  const std::span<uint8_t> slot = head.subspan(messageAt);
  if (seal.clearMessage) {
    if (!inPlace && !body.SerializeMessage(slot.data())) return LayoutError::kBadMessage;
    // The XOR needs the final bytes, so it follows serialization. In place, the slot is empty and
    // the caller's bytes are used.
    prefix.msgXor = ComputeXor(inPlace ? body.bytes() : slot);
  }
  // The prefix is written once msgXor is known. A sealed message may follow later, since its
  // length is already fixed and no XOR is taken of it.
  prefix.Encode(head.data(), true);
  return seal.clearMessage ? LayoutError::kNone : SealMessage(body, seal.key, slot, cipherErr);
}

}  // namespace vekt::fs
