/*
 * Turns sealed bytes into protobuf messages and decides whether a server may act on them. Tickets
 * and impersonation messages go through the same steps in `Open`: fetch the key, decrypt, parse,
 * check the expiry. The first step that fails ends it with a `Refusal`, which picks the log line,
 * and an errno for the caller. A ticket must then also pass the blacklist and, when a client
 * address is given, the address check. `DecryptTicketAwait` runs the same checks, either directly
 * or as queued work whose result the caller waits for on its own stack frame.
 */
#include "security/ticket/ticket_validator.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/ip_addr.h"
#include "base/sync_wrapper.h"
#include "dispatch/dispatch.h"
#include "proto/security.pb.h"
#include "security/key_store.h"
#include "security/payload_cipher.h"
#include "security/security_log.h"
#include "security/ticket/blacklist.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

// A plaintext of 8192 bytes still fits on the stack; one of 8193 goes to the heap.
constexpr int kStackBufferSize = 8192;

// The step at which opening stopped. Callers choose their log line by this and not by the errno,
// which for a missing key or a broken seal is passed on from the key store or the cipher.
enum class Refusal { kNone, kNoKey, kBrokenSeal, kMalformed, kExpired };

struct Opened {
  Refusal refusal;
  // Zero exactly when `refusal` is `kNone`.
  int err;
};

template <typename Message>
bool IsExpired(const Message& message) {
  return message.expirytime() < CurrentTimeSeconds();
}

// The message stays untouched until decryption has succeeded. It is filled before the expiry is
// judged, so after `kExpired` the callers can still read the uid for their log line.
template <typename Message>
Opened Open(const KeyStore& keys, ServerKeyType keyType, const uint8_t* payload, int length,
            Message* message) {
  // Shared ownership keeps the key alive until decryption is over, even if the store drops it
  // meanwhile.
  std::shared_ptr<const Key> key;
  if (int err = keys.GetKey(keyType, &key)) return {Refusal::kNoKey, err};

  uint8_t stack[kStackBufferSize];
  std::vector<uint8_t> heap;
  int size = PayloadCipher::GetDecryptedSize(length);
  if (size > kStackBufferSize) heap.resize(static_cast<size_t>(size));
  uint8_t* plaintext = heap.empty() ? stack : heap.data();
  // `size` goes in as the buffer's capacity and comes back as the length of the plaintext, which
  // the parser below relies on.
  if (int err = PayloadCipher::Decrypt(key.get(), payload, length, plaintext, size, &size)) {
    return {Refusal::kBrokenSeal, err};
  }
  if (!message->ParseFromArray(plaintext, size)) return {Refusal::kMalformed, EINVAL};
  // This also refuses the empty payload, which opens under any key but has no expiry time.
  if (IsExpired(*message)) return {Refusal::kExpired, ETIME};
  return {Refusal::kNone, 0};
}

// A key type without a name in this build is kept among the unknown fields, and the accessor then
// answers the default, `ZivuKey`. The descriptor is not sealed, so such a value must be refused
// rather than read as a key the ticket does not name.
bool NamesUnknownKeyType(const TicketDescriptor& descriptor) {
  using google::protobuf::internal::WireFormatLite;
  // The unknown fields are raw wire bytes here, so they have to be walked tag by tag.
  const std::string& unknown = descriptor.unknown_fields();
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(unknown.data()),
                                               static_cast<int>(unknown.size()));
  while (const uint32_t tag = input.ReadTag()) {
    // Bytes that cannot be skipped count as an unknown key type too. One such entry is enough,
    // even if the descriptor also holds a key type that is known.
    if (WireFormatLite::GetTagFieldNumber(tag) == TicketDescriptor::kKeytypeFieldNumber ||
        !WireFormatLite::SkipField(&input, tag)) {
      return true;
    }
  }
  return false;
}

// A ticket with both lists empty is bound to no address; otherwise one match in either list is
// enough.
bool AdmitsAddress(const Ticket& ticket, const IpAddr& address) {
  if (ticket.ips().empty() && ticket.hostipaddrs().empty()) return true;
  return std::ranges::any_of(
             ticket.ips(),
             [&](int32_t ip) { return address == IpAddr::FromIpv4(static_cast<uint32_t>(ip)); }) ||
         std::ranges::any_of(ticket.hostipaddrs(),
                             [&](const IpAddrMsg& ip) { return address.Equals(&ip); });
}

// Lives on the stack of the waiting caller and only borrows the buffers it points to. That holds
// because `DecryptTicketAwait` does not return before `done` is signalled.
struct ValidateBlacklistWA {
  const TicketValidator& validator;
  const uint8_t* encryptedTicket;
  int len;
  Ticket* ticket;
  const IpAddr* clientIp;
  GlobalDispatchWA globWA;
  SyncWrapper done;
};

void DecryptAndValidateTicket(void* arg, int /*err*/) {
  auto* wa = static_cast<ValidateBlacklistWA*>(arg);
  // The signal must be the last use of `wa`: once it is given, the waiter may return and its frame
  // is gone.
  wa->done.Signal(
      wa->validator.DecryptTicket(wa->encryptedTicket, wa->len, wa->ticket, wa->clientIp));
}

}  // namespace

// `*keyType` is written only on success.
int TicketValidator::GetTicketKeyType(const uint8_t* encryptedTicket, int len,
                                      ServerKeyType* keyType) {
  TicketDescriptor descriptor;
  // The length is tested before the first byte is read. A length byte of 20 needs `len` of at
  // least 21; exactly 21 passes here and leaves an empty payload.
  if (len <= 0 || 1 + encryptedTicket[0] > len ||
      !descriptor.ParseFromArray(encryptedTicket + 1, encryptedTicket[0]) ||
      NamesUnknownKeyType(descriptor)) {
    return EINVAL;
  }
  *keyType = descriptor.keytype();
  return 0;
}

int TicketValidator::DecryptTicket(const uint8_t* encryptedTicket, int len, Ticket* ticket,
                                   const IpAddr* clientIp) const {
  ServerKeyType keyType;
  if (int err = GetTicketKeyType(encryptedTicket, len, &keyType)) return err;
  const int prefix = 1 + encryptedTicket[0];
  // `GetTicketKeyType` has made sure that `prefix` is at most `len`, so the payload length cannot
  // be negative.
  const auto [refusal, err] = Open(keys_, keyType, encryptedTicket + prefix, len - prefix, ticket);
  if (refusal == Refusal::kNoKey) {
    VEKT_LOG_THROTTLED("Unable to decrypt the ticket of type %d as key is unavailable", keyType);
  } else if (refusal == Refusal::kBrokenSeal) {
    VEKT_LOG_THROTTLED("Unable to decrypt the ticket of type %d", keyType);
  } else if (refusal == Refusal::kExpired && ticket->usercreds().has_uid()) {
    VEKT_SECURITY_LOG(2, "Expired ticket from uid %u\n\n", ticket->usercreds().uid());
  }
  if (err != 0) return err;

  // Reached only by an unexpired ticket, so one that is both expired and blacklisted gives ETIME.
  if (blacklist_.IsTicketBlacklisted(ticket)) {
    VEKT_LOG("Blacklisted ticket from uid %u\n", ticket->usercreds().uid());
    return EKEYREVOKED;
  }
  if (clientIp != nullptr && !AdmitsAddress(*ticket, *clientIp)) {
    VEKT_SECURITY_LOG(0, "Client IP %s does not match with the IP's in submitted ticket\n",
                      clientIp->toString().c_str());
    return EINVAL;
  }
  return 0;
}

int TicketValidator::DecryptTicketAwait(const uint8_t* encryptedTicket, int len, Ticket* ticket,
                                        const IpAddr* clientIp) const {
  // An RPC thread must not wait for work queued to its own kind of thread, which might then never
  // run. Without a wake hook the work is not queued at all.
  if (IsRPCThread(GetMyQid()) || !GlobalDispatch::HasWakeHook(GetMyInstanceId(), CpuQ_Rpc)) {
    return DecryptTicket(encryptedTicket, len, ticket, clientIp);
  }
  ValidateBlacklistWA wa{*this, encryptedTicket, len, ticket, clientIp};
  GlobalDispatch::ExecuteAt(CpuQ_Rpc, DecryptAndValidateTicket, &wa, 0, 0, &wa.globWA);
  return wa.done.Wait();
}

int TicketValidator::DecryptImpersonationMsg(std::string_view encryptedMsg,
                                             ImpersonationMsg* msg) const {
  // A larger size would not survive the cast to int below.
  if (msg == nullptr || encryptedMsg.size() > INT_MAX) return EINVAL;
  const auto [refusal, err] =
      Open(keys_, ServerKey, reinterpret_cast<const uint8_t*>(encryptedMsg.data()),
           static_cast<int>(encryptedMsg.size()), msg);
  if (refusal == Refusal::kNoKey) {
    VEKT_LOG("Unable to decrypt impersonation message as server key  is unavailable\n");
  } else if (refusal == Refusal::kExpired && msg->has_targetuid()) {
    VEKT_LOG("Expired impersonation message from uid %u\n", msg->targetuid());
  }
  return err;
}

// With an expiry of 100 this is true at 99 and false at 100, while `IsTicketExpired` first turns
// true at 101.
bool TicketValidator::IsTicketAndKeyUsable(const TicketAndKey* ticketAndKey) {
  return CurrentTimeSeconds() < ticketAndKey->expirytime();
}

bool TicketValidator::IsTicketExpired(const Ticket* ticket) { return IsExpired(*ticket); }

}  // namespace vekt::fs
