/*
 * Makes tickets, either from given data or as successors of existing ones. Every path ends in
 * `GenerateTicketAndKeyUsingServerKey`, which writes the same contents twice: into a `Ticket`
 * sealed with a server key, and in the clear into the `TicketAndKey` that carries the sealed
 * bytes. Cloning and renewal first call `OpenSource` to fetch the new server key and decrypt the
 * source, then adjust the times and issue. The methods change nothing in the issuer itself.
 */
#include "security/ticket/ticket_issuer.h"

#include <algorithm>
#include <cerrno>

#include "base/clock.h"
#include "proto/security.pb.h"
#include "security/key_material.h"
#include "security/key_store.h"
#include "security/payload_cipher.h"
#include "security/security_log.h"
#include "security/ticket/ticket_validator.h"

namespace vekt::fs {
namespace {

// Stops at the maximum instead of wrapping: 1000 and 500 give 1500, but 1000 with a duration of
// UINT64_MAX would wrap to 999, a limit before the creation itself.
uint64_t RenewalLimit(uint64_t creationTime, uint64_t duration) {
  return duration > UINT64_MAX - creationTime ? UINT64_MAX : creationTime + duration;
}

// What a `Ticket` and its holder's `TicketAndKey` both say, under different field numbers.
struct Contents {
  // `user` and `params` are references, so this must not outlive the caller's arguments. `times`
  // is a copy because the issuer fills in and shortens it.
  const TicketUser& user;
  const TicketOptionalParams& params;
  TicketTimes times;
  bool canImpersonate;
  Key userKey;

  void FillCredentials(CredentialsMsg& creds) const {
    if (user.userName) creds.set_username(*user.userName);
    creds.set_uid(user.uid);
    creds.mutable_gids()->Add(user.gids.begin(), user.gids.end());
    creds.mutable_rids()->Add(params.rids.begin(), params.rids.end());
    creds.mutable_capabilities()->set_clusteropsmask(params.clusterOpsMask);
  }

  // Serves both message types, so a field set here must exist under the same name in each.
  template <typename Message>
  void Fill(Message& message) const {
    FillCredentials(*message.mutable_usercreds());
    *message.mutable_userkey() = userKey;
    message.set_expirytime(times.expiryTime);
    // Dereferenced without a test: `creationTimeSec` must be set before `Fill` is called.
    message.set_creationtimesec(*times.creationTimeSec);
    message.set_maxrenewaldurationsec(times.maxRenewalTimeSec);
    message.set_lastrenewaltime(times.lastRenewalTime);
    message.set_isremotetempticket(params.isTempTicket);
    if (params.isExternal) message.set_isexternal(true);
    if (params.isTenant) message.set_istenant(true);
    if (canImpersonate) message.set_canuserimpersonate(true);
    if (canImpersonate && params.canUserGenerateTicket) message.set_canusergenerateticket(true);
    for (const IpAddr& ip : params.ips) {
      // An address with both forms goes into both lists. The cast keeps the 32 bits, and
      // `OpenSource` casts them back.
      if (ip.has_ipv4()) message.add_ips(static_cast<int32_t>(ip.ipv4()));
      if (ip.has_ipv6()) ip.toIpAddrMsg(message.add_hostipaddrs());
    }
    for (uint32_t id : params.impersonatedUids)
      message.add_impersonateduids(static_cast<int32_t>(id));
    for (uint32_t id : params.impersonatedGids)
      message.add_impersonatedgids(static_cast<int32_t>(id));
  }
};

// Layout: one byte with the descriptor's length, the descriptor in the clear, then the encrypted
// ticket. The key type has to be readable before decryption, since it tells which key to use. With
// a descriptor of 2 bytes and a ticket of 100, encryption writes from offset 3 and the whole takes
// 103 bytes plus `kGcmOverhead`.
int Seal(const Ticket& ticket, ServerKeyType keyType, const Key& key, std::string* sealed) {
  TicketDescriptor descriptor;
  descriptor.set_keytype(keyType);
  *sealed = static_cast<char>(descriptor.ByteSizeLong());
  std::string plaintext;
  if (!descriptor.AppendToString(sealed) || !ticket.SerializeToString(&plaintext)) return EFAULT;
  const size_t prefix = sealed->size();
  // Sized before `out` takes its pointer, because growing the string can move its buffer.
  sealed->resize(prefix + plaintext.size() + kGcmOverhead);
  const iovec in = {plaintext.data(), plaintext.size()};
  const iovec out = {sealed->data() + prefix, sealed->size() - prefix};
  return PayloadCipher::Encrypt(&key, &in, 1, &out, 1, nullptr);
}

}  // namespace

int TicketIssuer::GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, const Key& key,
                                                     const TicketUser& user,
                                                     const TicketTimes& times,
                                                     const TicketOptionalParams& params,
                                                     TicketAndKey* ticketAndKey) const {
  if (!ServerKeyType_IsValid(keyType) || times.expiryTime == 0) return EINVAL;
  Contents contents{user, params, times, params.canUserImpersonate || user.uid == processUid_};
  const uint64_t creationTime = times.creationTimeSec.value_or(CurrentTimeSeconds());
  contents.times.creationTimeSec = creationTime;
  // Created at 1000 with a renewal time of 3600, a ticket asked to last until 9000 ends at 4600.
  // Without the test for 0, a ticket with no such limit would expire at its creation time.
  if (times.maxRenewalTimeSec != 0) {
    contents.times.expiryTime =
        std::min(times.expiryTime, RenewalLimit(creationTime, times.maxRenewalTimeSec));
  }
  KeyMaterial::GenerateRandomKey(&contents.userKey);

  Ticket ticket;
  contents.Fill(ticket);
  ticket.set_isexternal(params.isExternal);  // Here it is written even when false.
  std::string sealed;
  if (int err = Seal(ticket, keyType, key, &sealed)) return err;
  // The output is first touched once sealing has succeeded. A clone or renewal has copied its
  // source into a `Successor` by now, so source and output may be the same object.
  ticketAndKey->Clear();
  contents.Fill(*ticketAndKey);
  ticketAndKey->set_encryptedticket(std::move(sealed));
  return 0;
}

int TicketIssuer::GenerateTicketAndKey(ServerKeyType keyType, const TicketUser& user,
                                       const TicketTimes& times, const TicketOptionalParams& params,
                                       TicketAndKey* ticketAndKey) const {
  Key key;
  if (int err = serverKeys_.GetKey(keyType, &key)) return err;
  return GenerateTicketAndKeyUsingServerKey(keyType, key, user, times, params, ticketAndKey);
}

// The server key for a new ticket, and what that ticket inherits.
struct TicketIssuer::Successor {
  Key key;
  TicketUser user;
  TicketTimes times;
  TicketOptionalParams params;
};

// `keyType` only selects the key for the new ticket and plays no part in opening the source, so
// the two may differ in type.
int TicketIssuer::OpenSource(const char* operation, ServerKeyType keyType,
                             const TicketAndKey& source, Successor* successor) const {
  if (int err = serverKeys_.GetKey(keyType, &successor->key)) return err;
  Ticket ticket;
  const std::string& sealed = source.encryptedticket();
  if (int err = validator_.DecryptTicketAwait(reinterpret_cast<const uint8_t*>(sealed.data()),
                                              static_cast<int>(sealed.size()), &ticket, nullptr)) {
    VEKT_SECURITY_LOG(0, "%s failed to decrypt incoming ticket err %u\n", operation, err);
    return err;
  }
  // User and rights come from the sealed ticket, not from the clear fields beside it, which its
  // holder could alter.
  const CredentialsMsg& creds = ticket.usercreds();
  successor->user = {creds.username(), creds.uid(), {creds.gids().begin(), creds.gids().end()}};
  // The expiry time stays 0 here, which the generator refuses with EINVAL, so each caller must set
  // one.
  successor->times = {.maxRenewalTimeSec = ticket.maxrenewaldurationsec(),
                      .creationTimeSec = ticket.creationtimesec()};
  successor->params = {
      .canUserImpersonate = ticket.canuserimpersonate(),
      .canUserGenerateTicket = ticket.canusergenerateticket(),
      .isExternal = ticket.isexternal(),
      .isTenant = ticket.istenant(),
      .impersonatedUids = {ticket.impersonateduids().begin(), ticket.impersonateduids().end()},
      .impersonatedGids = {ticket.impersonatedgids().begin(), ticket.impersonatedgids().end()},
      .clusterOpsMask = creds.capabilities().clusteropsmask(),
  };
  // Both address lists of the ticket are joined into one, IPv4 first.
  std::vector<IpAddr>& ips = successor->params.ips;
  for (int32_t ip : ticket.ips()) ips.push_back(IpAddr::FromIpv4(static_cast<uint32_t>(ip)));
  for (const IpAddrMsg& ip : ticket.hostipaddrs()) ips.emplace_back().CopyFrom(&ip);
  return 0;
}

int TicketIssuer::CloneTicketAndKey(ServerKeyType keyType, const TicketAndKey& inTicketAndKey,
                                    uint64_t expiryTime, uint64_t maxRenewableTimeSec,
                                    bool isExternal, TicketAndKey* ticketAndKey) const {
  Successor next;
  if (int err = OpenSource(__func__, keyType, inTicketAndKey, &next)) return err;
  // This leaves `creationTimeSec` empty, so the generator uses the current time, and resets the
  // last renewal to 0.
  next.times = {expiryTime, maxRenewableTimeSec};
  next.params.isExternal = isExternal;
  return GenerateTicketAndKeyUsingServerKey(keyType, next.key, next.user, next.times, next.params,
                                            ticketAndKey);
}

int TicketIssuer::RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey& inTicketAndKey,
                                    std::span<const uint32_t> gids, uint64_t expiryTime,
                                    TicketAndKey* ticketAndKey) const {
  Successor next;
  if (int err = OpenSource(__func__, keyType, inTicketAndKey, &next)) return err;
  const uint64_t now = CurrentTimeSeconds();
  // Created at 1000 with a renewal time of 3600, a ticket can still be renewed at 4600 but not at
  // 4601.
  if (RenewalLimit(*next.times.creationTimeSec, next.times.maxRenewalTimeSec) < now) {
    VEKT_SECURITY_LOG(
        1, "Can not renew the ticket as the ticket has already crossed the max renewal time\n");
    return ESTALE;
  }
  // The caller's groups replace those of the source, so a changed membership takes effect at
  // renewal.
  next.user.gids.assign(gids.begin(), gids.end());
  // Only a request: the kept creation time and renewal limit make the generator cap it, so 9000
  // becomes 4600 in the example above.
  next.times.expiryTime = expiryTime;
  next.times.lastRenewalTime = now;
  return GenerateTicketAndKeyUsingServerKey(keyType, next.key, next.user, next.times, next.params,
                                            ticketAndKey);
}

}  // namespace vekt::fs
