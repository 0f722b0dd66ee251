// The identity of a connection made for a named user: who it is, and the credentials that its
// table requests carry. Written while the connection is made, only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/identity/api_user.h"

namespace vekt::db {

class VektCUserInfo final : public fs::ApiCommonUserInfo {
 public:
  explicit VektCUserInfo(const char* userName) : userName_(userName) {}

  void setImpersonating(bool impersonating) { impersonatedUser_ = impersonating; }

  bool isImpersonatedUser() override { return impersonatedUser_; }
  uint32_t getUserID() override { return uid_; }
  void setUserID(uint32_t uid) override { uid_ = uid; }
  const uint32_t* getGroupIDList() override { return gids_.data(); }
  uint32_t getNumGroupIDs() override { return static_cast<uint32_t>(gids_.size()); }
  int setGroupIDList(const uint32_t* gids, uint32_t count) override {
    gids_.assign(gids, gids + count);
    return 0;
  }
  int setEncryptedImpersonationMsg(const uint8_t* bytes, int len) override {
    message_.assign(bytes, bytes + (len > 0 ? len : 0));
    return 0;
  }
  const uint8_t* getEncryptedImpMsg() override {
    return message_.empty() ? nullptr : message_.data();
  }
  int getEncryptedLen() override { return static_cast<int>(message_.size()); }
  const char* getUserName() override { return userName_.c_str(); }
  // This identity has no separate full name.
  const char* getFullUserName() override { return userName_.c_str(); }

 private:
  const std::string userName_;
  uint32_t uid_ = 0;
  std::vector<uint32_t> gids_;
  bool impersonatedUser_ = false;
  std::vector<uint8_t> message_;
};

}  // namespace vekt::db
