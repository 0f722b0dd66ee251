/*
 * Moves keys between three slots: proposed, current and previous. Proposal or SetNextSessionKey
 * fills the proposed slot, and ChangeSessionKey shifts proposed to current and current to
 * previous, dropping the older previous key.
 */
#include "rpc/secure/session_keys.h"

#include <utility>

#include "proto/security.pb.h"
#include "security/key_material.h"

namespace vekt::fs {
namespace {

bool SameSecret(const std::optional<std::string>& held, std::string_view offered) {
  if (!held || held->size() != offered.size()) return false;
  // Gathers the differences of all bytes, so that the time taken does not tell where the first
  // mismatch is; volatile keeps the loop from being cut short.
  volatile char difference = 0;
  for (size_t i = 0; i < offered.size(); ++i) difference = difference | ((*held)[i] ^ offered[i]);
  return difference == 0;
}

}  // namespace

int SessionKeys::KeyCompare(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

void SessionKeys::SetSessionKey(std::string_view key, uint64_t era) {
  if (!sessionKey_) {
    sessionKey_ = key;
    // Only the first key sets the renewal time: installed at era 1000, it is due at era 34000.
    renewalEra_ = era + kRenewalEras;
  } else if (KeyCompare(*sessionKey_, key) > 0) {
    sessionKey_ = key;
  }
}

bool SessionKeys::IsKnown(std::string_view key) const {
  return SameSecret(sessionKey_, key) || SameSecret(prevSessionKey_, key) ||
         SameSecret(nextSessionKey_, key);
}

const std::string& SessionKeys::Proposal() {
  if (!nextSessionKey_) {
    Key key;
    KeyMaterial::GenerateRandomKey(&key);
    nextSessionKey_ = key.key();
  }
  return *nextSessionKey_;
}

bool SessionKeys::SetNextSessionKey(std::string_view key, uint32_t keyNum) {
  // An end that joined an old binding counts from 0, so its number alone does not tell a repeated
  // proposal; switching twice would drop the key that the owner still seals with.
  if (keyNum < keyNum_ || sessionKey_ == key) return false;
  // A rival replaces the held proposal only if it orders first; an equal one returns false.
  if (nextSessionKey_ && KeyCompare(*nextSessionKey_, key) <= 0) return false;
  nextSessionKey_ = key;
  return true;
}

void SessionKeys::ChangeSessionKey(uint64_t era) {
  if (!nextSessionKey_) return;
  // The inner exchange empties the proposed slot, so a second call without a new proposal changes
  // nothing.
  prevSessionKey_ = std::exchange(sessionKey_, std::exchange(nextSessionKey_, std::nullopt));
  renewalEra_ = era + kRenewalEras;
  ++keyNum_;
}

}  // namespace vekt::fs
