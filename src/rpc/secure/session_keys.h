#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vekt::fs {

// The session keys of one binding, and the rules by which its two ends keep agreeing on them.
//
// One end owns rotation. When the key is due it proposes a new one in every header it writes. The
// other end switches on sight; the owner switches at the first frame that only the proposal opens.
// The old key stays for the frames still under way. Whenever the ends hold different candidates,
// both take the one that orders first.
//
// Time is counted in the call timer's eras. Not thread-safe.
class SessionKeys {
 public:
  static constexpr uint64_t SessionKeyRenewalTimeSecs = 3300;
  static constexpr uint64_t kRenewalEras = SessionKeyRenewalTimeSecs * 10;

  // Negative when `a` orders first: the shorter key, else by unsigned bytes.
  static int KeyCompare(std::string_view a, std::string_view b);

  // Null before the handshake.
  const std::string* GetSessionKey() const { return Get(sessionKey_); }

  // The key to try when the current one fails: the proposal, else the one before. May be null.
  const std::string* GetPrevSessionKey() const {
    return Get(nextSessionKey_ ? nextSessionKey_ : prevSessionKey_);
  }

  // Installs the key of a handshake.
  void SetSessionKey(std::string_view key, uint64_t era);

  // Whether `key` is one that a peer who is in step may hold. Reveals nothing by its timing.
  bool IsKnown(std::string_view key) const;

  bool sessionKeyServer() const { return sessionKeyServer_; }
  void set_sessionkeyserver(bool owner) { sessionKeyServer_ = owner; }

  bool SessionKeyNeedsRenewal(uint64_t era) const {
    return sessionKeyServer_ && sessionKey_ && era >= renewalEra_;
  }

  // The key to propose, with keyNum(); made at the first call.
  const std::string& Proposal();
  uint32_t keyNum() const { return keyNum_; }

  // Considers the peer's proposal. True when it is now the one held, and is to be switched to.
  bool SetNextSessionKey(std::string_view key, uint32_t keyNum);

  // Makes the proposal, if there is one, the current key.
  void ChangeSessionKey(uint64_t era);

 private:
  using Slot = std::optional<std::string>;
  static const std::string* Get(const Slot& slot) { return slot ? &*slot : nullptr; }

  Slot sessionKey_;
  Slot prevSessionKey_;
  Slot nextSessionKey_;
  uint64_t renewalEra_ = 0;
  uint32_t keyNum_ = 0;  // Rotations so far.
  bool sessionKeyServer_ = true;
};

}  // namespace vekt::fs
