/*
 * Picks the key for each incoming encrypted frame and decrypts it in stages. OpenHeader takes the
 * user key from the frame's ticket or, without a ticket, tries the session keys of the socket's
 * connection and then the key of a pending handshake. OpenMessage follows the choice recorded in
 * the context, and AdmitSealedFrame checks the session key and the replay state before it changes
 * the binding. The context carries ticket, knowsSessionKey and isAuthRequest between the stages,
 * so OpenHeader must run before the other two.
 */
#include "rpc/secure/frame_opener.h"

#include <cerrno>
#include <string>

#include "rpc/binding/binding.h"
#include "rpc/frame/program_ids.h"
#include "rpc/rpc_log.h"
#include "rpc/secure/replay.h"
#include "rpc/server/call_context.h"
#include "rpc/server/server.h"
#include "security/security.h"

namespace vekt::fs {
namespace {

// One encrypted part of a frame, and the room for its plaintext.
class SealedPart {
 public:
  // The plaintext is kGcmOverhead bytes shorter than the sealed part. A part below that size gets
  // an empty buffer, because the unsigned subtraction would wrap around.
  template <size_t kInline>
  SealedPart(std::span<const uint8_t> sealed, SmallBuffer<kInline>& buffer)
      : sealed_(sealed),
        plain_(buffer.Reset(sealed.size() > kGcmOverhead ? sealed.size() - kGcmOverhead : 0)) {}

  // The sealing side leaves an empty message unencrypted, so an empty part needs no decryption,
  // though the key must still exist. A failed try leaves sealed_ as it was, so another key can be
  // tried next; plain_ is meaningful only after a true result.
  bool OpensWith(const std::string* key) const {
    if (key == nullptr) return false;
    return sealed_.empty() ||
           PayloadCipher::Decrypt(reinterpret_cast<const uint8_t*>(key->data()),
                                  static_cast<int>(key->size()), sealed_.data(),
                                  static_cast<int>(sealed_.size()), plain_.data(),
                                  static_cast<int>(plain_.size()), nullptr) == 0;
  }

  std::span<uint8_t> plain() const { return plain_; }
  bool ParseInto(RpcHeader* header) const {
    return header->ParseFromArray(plain_.data(), static_cast<int>(plain_.size()));
  }

 private:
  const std::span<const uint8_t> sealed_;
  const std::span<uint8_t> plain_;
};

// A part that only our proposal opens shows that the peer has switched, so we do too.
bool OpenWithSessionKeys(const RpcConnection& conn, const SealedPart& part) {
  RpcBinding& binding = *conn.binding_;
  SessionKeys& keys = binding.sessionKeys_;
  if (part.OpensWith(keys.GetSessionKey())) return true;
  // The switch below happens only after this key has opened the part, so a garbled frame changes
  // no keys.
  if (!part.OpensWith(keys.GetPrevSessionKey())) return false;
  VEKT_RPC_LOG(binding.server(), 2, "Changing session key for [%s]:%u", conn.ip_, binding.port_);
  keys.ChangeSessionKey(binding.era());
  return true;
}

// The key of the answer to our challenge. A handshake from the other side may have given the
// binding a session key while that answer was under way.
const std::string* HandshakeKey(const RpcConnection& conn) {
  const auto& ticket = conn.binding_->handshakeTicket_;
  // The result points into the ticket and is good only while something still owns that. Null, when
  // no handshake is pending, makes OpensWith fail.
  return ticket != nullptr ? &ticket->userkey().key() : nullptr;
}

HeaderVerdict OpenTicket(RpcSocket& socket, std::span<const uint8_t> sealed, RpcCallContext* ctx) {
  const RpcServer& server = socket.server();
  const int length = static_cast<int>(sealed.size());
  IpAddr peerIp;
  RpcBinding::GetPeerIp(socket.fd(), &peerIp);
  ctx->ticket = std::make_unique<Ticket>();
  Ticket& ticket = *ctx->ticket;
  int err = Security::GetSecurityInstance()->DecryptTicket(sealed.data(), length, &ticket, &peerIp);
  if (err != 0) {
    VEKT_LOG_THROTTLED(
        "Unable to decrypt server ticket from sock %d using serverkey, ipAddr %s, Err = %d",
        socket.fd(), socket.PeerText(), err);
    // ENOENT is the one decryption error that asks for a retry; the others refuse the sender
    // outright.
    return err == ENOENT ? HeaderVerdict::kAuthnRetry : HeaderVerdict::kAuthnFailed;
  }

  // Later code reads the user key and the uid without looking for them again, so a ticket that
  // lacks either must stop here. The first field missing in this order is the one logged.
  const char* missing = !ticket.has_usercreds()         ? "user credentials"
                        : !ticket.usercreds().has_uid() ? "uid"
                        : !ticket.has_userkey()         ? "user key"
                                                        : nullptr;
  if (missing != nullptr) {
    VEKT_RPC_LOG(server, 2, "Ticket from %d does not have %s. Invalid ticket", socket.fd(),
                 missing);
    return HeaderVerdict::kAuthnFailed;
  }
  err = TicketValidator::GetTicketKeyType(sealed.data(), length, &ctx->keyType);
  if (err == 0) return HeaderVerdict::kValid;
  VEKT_RPC_LOG(server, 2, "Unable to get key type, error [%d].", err);
  return HeaderVerdict::kAuthnFailed;
}

HeaderVerdict OpenHeaderByTicket(RpcSocket& socket, std::span<const uint8_t> ticket,
                                 const SealedPart& header, RpcCallContext* ctx) {
  const RpcServer& server = socket.server();
  const HeaderVerdict verdict = OpenTicket(socket, ticket, ctx);
  if (verdict != HeaderVerdict::kValid) return verdict;
  // The ticket itself travels unencrypted. A header that opens with the user key shows that it was
  // sealed by someone who holds that key, and not merely a copy of the ticket.
  if (!header.OpensWith(&ctx->ticket->userkey().key())) {
    VEKT_RPC_LOG(server, 2, "Unable to decrypt packet data from %d using user key", socket.fd());
  } else if (!header.ParseInto(&ctx->hdr)) {
    VEKT_RPC_LOG(server, 2, "Unable to parse decrypted hdr from %d", socket.fd());
  } else {
    // No writer sends a reply with a ticket, and one would answer our calls without the session
    // key.
    return ctx->hdr.request() ? HeaderVerdict::kValid : HeaderVerdict::kBad;
  }
  return HeaderVerdict::kAuthnFailed;
}

bool OpenHeaderByConnection(RpcSocket& socket, const SealedPart& header, RpcCallContext* ctx) {
  const RpcServer& server = socket.server();
  const RpcConnection* conn = socket.conn();
  if (conn == nullptr) {
    VEKT_RPC_LOG(server, 2,
                 "Packet came with session key. However, the connection (%d) is not known",
                 socket.fd());
    return false;
  }
  const RpcBinding& binding = *conn->binding_;
  // During our own handshake there may be no session key yet, so a pending handshake key is enough
  // to go on.
  if (binding.sessionKeys_.GetSessionKey() == nullptr && HandshakeKey(*conn) == nullptr) {
    VEKT_RPC_LOG(server, 2,
                 "Packet came with session key. However, the session key for %d is not known",
                 socket.fd());
    return false;
  }
  // The result is kept for the later stages. A header that only the handshake key opens leaves it
  // false, and OpenMessage then uses that key as well.
  ctx->knowsSessionKey = OpenWithSessionKeys(*conn, header);
  if (!ctx->knowsSessionKey && !header.OpensWith(HandshakeKey(*conn))) {
    VEKT_RPC_LOG(server, 2,
                 "Unable to decrypt packet data using session key. Packet from [%s]:%u appears to "
                 "be tampered",
                 conn->ip_, binding.port_);
    return false;
  }
  if (header.ParseInto(&ctx->hdr)) return true;
  VEKT_RPC_LOG(server, 2, "Unable to parse decrypted hdr from [%s]:%u", conn->ip_, binding.port_);
  return false;
}

// A ticket says who the sender is; only the session key says that the binding is theirs.
bool NamesSessionKey(const RpcCallContext& ctx) {
  // ChooseRequestKey fills in this header field when it seals a first request under the user key
  // while the binding has a session key.
  const RpcBinding& binding = *ctx.conn->binding_;
  const char* fault = nullptr;
  if (!ctx.hdr.has_sessionkey()) {
    fault = "did not include session key in the header";
  } else if (binding.sessionKeys_.GetSessionKey() == nullptr) {
    fault = "sent a request using session key and the session key is not known";
  } else if (!binding.sessionKeys_.IsKnown(ctx.hdr.sessionkey().key())) {
    fault = "sent an invalid session key";
  } else {
    return true;
  }
  VEKT_RPC_LOG(binding.server(), 2, "Peer [%s]:%u %s. Closing connection", ctx.conn->ip_,
               binding.port_, fault);
  return false;
}

void FollowProposal(const RpcConnection& conn, const RpcHeader& header) {
  RpcBinding& binding = *conn.binding_;
  if (!header.has_nextsessionkey() || !header.has_keynum()) return;
  // A proposal that is turned down is dropped without a log line, and the frame that brought it is
  // still admitted.
  if (!binding.sessionKeys_.SetNextSessionKey(header.nextsessionkey().key(), header.keynum()))
    return;
  VEKT_RPC_LOG(binding.server(), 3, "Got new session key, changing session key for [%s]:%u",
               conn.ip_, binding.port_);
  binding.sessionKeys_.ChangeSessionKey(binding.era());
}

}  // namespace

HeaderVerdict OpenHeader(RpcSocket& socket, std::span<const uint8_t> ticket,
                         std::span<const uint8_t> header, RpcCallContext* ctx) {
  // The plaintext is needed only until it has been parsed into ctx->hdr. That of a message must
  // last longer and goes into ctx->plaintext instead.
  SmallBuffer<kMaxHdrLen> plain;
  const SealedPart part(header, plain);
  HeaderVerdict verdict = HeaderVerdict::kBad;
  if (!ticket.empty()) {
    verdict = OpenHeaderByTicket(socket, ticket, part, ctx);
  } else if (OpenHeaderByConnection(socket, part, ctx)) {
    verdict = HeaderVerdict::kValid;
  }
  // AdmitSealedFrame waives the session key for a handshake request, so the flag is taken from the
  // decrypted header, and stays false for replies and for frames that failed to open.
  ctx->isAuthRequest =
      verdict == HeaderVerdict::kValid && ctx->hdr.request() &&
      ctx->hdr.program_proc() == ProgramProc(ProgramId::SecureServer, ChallengeResponseProc);
  return verdict;
}

bool OpenMessage(RpcSocket& socket, std::span<const uint8_t> message, RpcCallContext* ctx) {
  const SealedPart part(message, ctx->plaintext);
  // The message has to open with the same kind of key as the header. Without a ticket the socket's
  // connection is used unchecked, because OpenHeader has refused such a frame if there was none.
  const bool opened = ctx->ticket != nullptr ? part.OpensWith(&ctx->ticket->userkey().key())
                      : ctx->knowsSessionKey ? OpenWithSessionKeys(*socket.conn(), part)
                                             : part.OpensWith(HandshakeKey(*socket.conn()));
  if (!opened) {
    VEKT_RPC_LOG(socket.server(), 2,
                 "Unable to decrypt message for prog %d, proc %d callid %u seqNo %lld",
                 ProgramOf(ctx->hdr.program_proc()), ctx->procedureId, ctx->hdr.callid(),
                 ctx->hdr.sequence());
    return false;
  }
  ctx->SetMessage(part.plain());
  return true;
}

bool AdmitSealedFrame(RpcCallContext* ctx) {
  RpcConnection& conn = *ctx->conn;
  RpcBinding& binding = *conn.binding_;
  // The sender of a handshake request may not have the session key yet, so it is exempt. Any other
  // frame with a ticket must name the key inside its encrypted header.
  if (ctx->ticket != nullptr && !ctx->isAuthRequest) {
    if (!NamesSessionKey(*ctx)) return false;
    // From here on the frame counts like one that was sealed under the session key.
    ctx->knowsSessionKey = true;
  }
  // This comes before the changes below, so that a repeated request can neither connect a
  // connection nor replace a key.
  if (IsReplayAttack(*ctx)) return false;

  if (ctx->knowsSessionKey) {
    // This can happen before the answer to our own handshake arrives; IsMoot then finds the
    // connection connected, and that answer is dropped.
    if (conn.connectState() == ConnectState::Authenticating) binding.MarkAuthenticated();
    FollowProposal(conn, ctx->hdr);
  } else if (ctx->ticket != nullptr) {
    // Only a handshake request gets here, since other frames with a ticket had knowsSessionKey set
    // above. A reply under the handshake key takes neither branch.
    binding.ReserveFor(*ctx->ticket);
  }
  return true;
}

}  // namespace vekt::fs
