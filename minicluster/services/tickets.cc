/*
 * Makes random 32-byte keys, seals and opens data with AES-256-GCM, and decides on whose behalf a
 * ticket's bearer acts. The sealing functions share one layout, so what `Seal` or `SealInPlace`
 * writes, `Unseal` reads. Tickets go through the process-wide security instance, to which
 * `InstallKeys` gives a secure cluster's keys. An impersonation grant is sealed here under the
 * cluster's ServerKey and later opened by that instance, so both must hold the same key. Failures
 * are mostly raised through `Require`, but `Unseal`, `GrantImpersonation` and `CallerByTicket`
 * answer with an empty result instead.
 */
#include "minicluster/services/tickets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include "minicluster/store/refusal.h"
#include "security/security.h"
#include "security/ticket/ticket_file.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint64_t kGrantSeconds = 24 * 3600;
constexpr int kKeySize = 32;
constexpr int kIvSize = 16;
constexpr int kTagSize = 16;

struct FreeCipherContext {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeCipherContext>;

void RequireSuccess(int err) { Require(err == 0, err); }

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Two empty lists mean no limit on whom the holder may impersonate, not that nobody is allowed.
bool IsScoped(const Ticket& ticket) {
  return !ticket.impersonateduids().empty() || !ticket.impersonatedgids().empty();
}

// One match is enough: with no uids listed and gids {100}, a user in groups 5 and 100 is in scope.
// Ids are compared as int32, so uid 4294967294 matches a listed -2.
bool InScope(const Ticket& ticket, const CredentialsMsg& user) {
  const auto listed = [](const auto& ids, uint32_t id) {
    return std::ranges::count(ids, static_cast<int32_t>(id)) > 0;
  };
  return listed(ticket.impersonateduids(), user.uid()) ||
         std::ranges::any_of(user.gids(),
                             [&](uint32_t gid) { return listed(ticket.impersonatedgids(), gid); });
}

}  // namespace

// Keys and sealed payloads come from OpenSSL itself rather than from the client's cipher, so that a
// fault in that shows.
Key RandomKey() {
  std::string bytes(kKeySize, '\0');
  Require(RAND_bytes(reinterpret_cast<uint8_t*>(bytes.data()), kKeySize) == 1, EIO);
  Key key;
  key.set_key(std::move(bytes));
  return key;
}

// IV, AES-256-GCM ciphertext without additional data, tag. Nothing at all for nothing.
std::string Seal(const Key& key, std::string_view plaintext) {
  if (plaintext.empty()) return {};
  Require(key.key().size() == kKeySize, EINVAL);
  // For 100 bytes of plaintext this is 132: the IV at 0, ciphertext at 16, the tag at 116.
  std::string sealed(kIvSize + plaintext.size() + kTagSize, '\0');
  auto* const out = reinterpret_cast<uint8_t*>(sealed.data());
  Require(RAND_bytes(out, kIvSize) == 1, EIO);
  const CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0, last = 0;
  // The order matters: the cipher is chosen first, then the IV length, as GCM defaults to 12
  // bytes, and only then are the key and the 16-byte IV loaded. The tag exists only after the
  // final call.
  Require(
      context &&
          EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
          EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) == 1 &&
          EVP_EncryptInit_ex(context.get(), nullptr, nullptr, Bytes(key.key()), out) == 1 &&
          EVP_EncryptUpdate(context.get(), out + kIvSize, &written, Bytes(plaintext),
                            static_cast<int>(plaintext.size())) == 1 &&
          EVP_EncryptFinal_ex(context.get(), out + kIvSize + written, &last) == 1 &&
          EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                              out + kIvSize + plaintext.size()) == 1,
      EIO);
  return sealed;
}

void SealInPlace(const Key& key, std::string& data) {
  if (data.empty()) return;
  Require(key.key().size() == kKeySize, EINVAL);
  const size_t length = data.size();
  data.resize(kIvSize + length + kTagSize);
  auto* const base = reinterpret_cast<uint8_t*>(data.data());
  // The IV stays outside the buffer for now, because the buffer's first 16 bytes still hold
  // plaintext.
  std::array<uint8_t, kIvSize> iv;
  Require(RAND_bytes(iv.data(), kIvSize) == 1, EIO);
  const CipherContext context(EVP_CIPHER_CTX_new());
  Require(
      context &&
          EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
          EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) == 1 &&
          EVP_EncryptInit_ex(context.get(), nullptr, nullptr, Bytes(key.key()), iv.data()) == 1,
      EIO);
  // The ciphertext lies kIvSize bytes after its plaintext, so each piece's output overwrites the
  // head of the next piece, which is kept aside first.
  constexpr size_t kPiece = 16 << 10;
  std::array<uint8_t, kPiece> piece;
  std::array<uint8_t, kIvSize> head;
  size_t held = 0;  // bytes of the current piece's head that `head` holds
  for (size_t at = 0; at < length;) {
    const size_t size = std::min(kPiece, length - at);
    // With 40000 bytes the pieces are 16384, 16384 and 7232. Writing the first fills bytes 16 to
    // 16399, over the second's first 16 bytes, so those come from `head` and the rest from the
    // buffer.
    std::copy_n(head.begin(), held, piece.begin());
    std::copy_n(base + at + held, size - held, piece.begin() + held);
    // Near the end fewer than 16 bytes may remain: with 5 left, 5 are held and the next piece
    // consists of them alone. After the last piece this is 0.
    held = std::min<size_t>(kIvSize, length - at - size);
    std::copy_n(base + at + size, held, head.begin());
    int written = 0;
    // GCM puts out as many bytes as it takes in, which keeps each piece's output exactly 16 bytes
    // past its input.
    Require(EVP_EncryptUpdate(context.get(), base + kIvSize + at, &written, piece.data(),
                              static_cast<int>(size)) == 1 &&
                static_cast<size_t>(written) == size,
            EIO);
    at += size;
  }
  int last = 0;
  Require(EVP_EncryptFinal_ex(context.get(), base + kIvSize + length, &last) == 1 && last == 0 &&
              EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                  base + kIvSize + length) == 1,
          EIO);
  // Last, since until now these bytes were the start of the plaintext.
  std::copy(iv.begin(), iv.end(), base);
}

// An empty input opens to an empty string, matching `Seal`; nullopt means a wrong key size, a
// truncated input or a failed tag check.
std::optional<std::string> Unseal(const Key& key, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  if (key.key().size() != kKeySize || sealed.size() < kIvSize + kTagSize) return std::nullopt;
  const size_t length = sealed.size() - kIvSize - kTagSize;
  std::string plaintext(length, '\0');
  auto* const out = reinterpret_cast<uint8_t*>(plaintext.data());
  const uint8_t* const in = Bytes(sealed);
  std::array<uint8_t, kTagSize> tag;
  std::copy_n(in + kIvSize + length, kTagSize, tag.begin());
  const CipherContext context(EVP_CIPHER_CTX_new());
  int written = 0, last = 0;
  // Decrypted bytes are unverified until the final call compares the tag, which must be set before
  // it. Hence the plaintext is handed out only if the whole chain succeeds.
  const bool opened =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, Bytes(key.key()), in) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &written, in + kIvSize, static_cast<int>(length)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + written, &last) == 1;
  return opened ? std::optional(std::move(plaintext)) : std::nullopt;
}

void InstallKeys(const ClusterRecord& cluster) {
  Security& security = *Security::GetSecurityInstance();
  RequireSuccess(security.SetClusterOption(cluster.name().c_str(), "secure",
                                           cluster.secure() ? "true" : "false"));
  security.SetParsingDone();
  // A cluster that isn't secure gets the option and no keys.
  if (!cluster.secure()) return;
  for (const ServerKeyType type : {ZivuKey, ServerKey, ClusterKey}) {
    RequireSuccess(security.SetKey(type, cluster.keys(type)));
  }
}

TicketAndKey IssueTicket(const ClusterRecord& cluster, ServerKeyType keyType,
                         const Ticket& wanted) {
  // Keys are indexed by their type, so the type must lie within the list.
  Require(cluster.secure() && keyType < cluster.keys_size(), EINVAL);
  const CredentialsMsg& holder = wanted.usercreds();
  const TicketUser user = {
      holder.username(), holder.uid(), {holder.gids().begin(), holder.gids().end()}};
  const TicketOptionalParams rights = {
      .canUserImpersonate = wanted.canuserimpersonate(),
      .isTenant = wanted.istenant(),
      .impersonatedUids = {wanted.impersonateduids().begin(), wanted.impersonateduids().end()},
      .impersonatedGids = {wanted.impersonatedgids().begin(), wanted.impersonatedgids().end()}};
  TicketAndKey ticket;
  RequireSuccess(Security::GetSecurityInstance()->GenerateTicketAndKeyUsingServerKey(
      keyType, cluster.keys(keyType), user, {.expiryTime = wanted.expirytime()}, rights, &ticket));
  return ticket;
}

std::string TicketFileLine(const ClusterRecord& cluster, const TicketAndKey& ticket) {
  std::string line;
  RequireSuccess(FormatTicketFileLine(cluster.name(), ticket, &line));
  return line;
}

// The user's groups are sealed into the grant, and `CallerByTicket` later takes them from there.
std::string GrantImpersonation(const ClusterRecord& cluster, const Ticket& ticket,
                               const CredentialsMsg& user) {
  if (!ticket.canuserimpersonate() || (IsScoped(ticket) && !InScope(ticket, user))) return {};
  ImpersonationMsg grant;
  grant.set_impersonatinguid(ticket.usercreds().uid());
  grant.set_targetuid(user.uid());
  *grant.mutable_targetgids() = user.gids();
  grant.set_creationtime(time(nullptr));
  grant.set_expirytime(grant.creationtime() + kGrantSeconds);
  return Seal(cluster.keys(ServerKey), grant.SerializeAsString());
}

CredentialsMsg CallerByTicket(const Ticket& ticket, const CredentialsMsg* claimed) {
  const CredentialsMsg& holder = ticket.usercreds();
  // A claim to the holder's own uid yields the ticket's credentials, so groups claimed along with
  // it are ignored.
  if (!claimed || !claimed->has_uid() || claimed->uid() == holder.uid()) return holder;
  // A claim without the right to impersonate isn't refused: the caller simply remains the holder.
  if (!ticket.canuserimpersonate()) return holder;
  // An unlimited ticket needs no grant, and the claimed groups are taken as they are.
  if (!IsScoped(ticket)) return *claimed;

  ImpersonationMsg grant;
  const int err = Security::GetSecurityInstance()->DecryptImpersonationMsg(
      claimed->encryptedimpersonationmsg(), &grant);
  // The grant is bound to both sides: one for holder 10 to act as 20 serves neither holder 11 nor
  // a claim to be 30.
  if (err != 0 || grant.impersonatinguid() != holder.uid() || grant.targetuid() != claimed->uid()) {
    return {};  // Nobody at all, whom the file server refuses.
  }
  // The groups come from the grant, so the claim can't add any of its own.
  CredentialsMsg caller = *claimed;
  *caller.mutable_gids() = grant.targetgids();
  return caller;
}

}  // namespace vekt::fs::minicluster
