#pragma once

// Guards for the two kinds of state a token interface keeps per session: the session itself
// (with its login) and an object search. Both end on every way out of a scope. One thread uses a
// guard.

#include <string_view>

#include "hsm/pkcs11.h"

namespace vekt::fs {

class TokenSession {
 public:
  explicit TokenSession(CK_FUNCTION_LIST_PTR p11) : p11_(p11) {}
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;
  ~TokenSession() { Close(); }

  // A read-write serial session.
  CK_RV Open(CK_SLOT_ID slot) {
    const CK_RV rv =
        p11_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle_);
    open_ = rv == CKR_OK;
    return rv;
  }
  CK_RV Login(CK_USER_TYPE user, std::string_view pin) {
    const CK_RV rv =
        p11_->C_Login(handle_, user,
                      reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    loggedIn_ = rv == CKR_OK;
    return rv;
  }
  // Logs out when logged in, then closes.
  void Close() {
    if (loggedIn_) (void)p11_->C_Logout(handle_);
    if (open_) (void)p11_->C_CloseSession(handle_);
    loggedIn_ = open_ = false;
  }

  CK_SESSION_HANDLE handle() const { return handle_; }

 private:
  CK_FUNCTION_LIST_PTR p11_;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
  bool open_ = false;
  bool loggedIn_ = false;
};

// A search for one object. A search left open would refuse the session's next one.
class ObjectSearch {
 public:
  ObjectSearch(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE session)
      : p11_(p11), session_(session) {}
  ObjectSearch(const ObjectSearch&) = delete;
  ObjectSearch& operator=(const ObjectSearch&) = delete;
  ~ObjectSearch() { (void)Finish(); }

  CK_RV Init(CK_ATTRIBUTE* attributes, CK_ULONG count) {
    const CK_RV rv = p11_->C_FindObjectsInit(session_, attributes, count);
    active_ = rv == CKR_OK;
    return rv;
  }
  // `*found` is 0 or 1.
  CK_RV FindOne(CK_OBJECT_HANDLE* object, CK_ULONG* found) {
    *found = 0;
    return p11_->C_FindObjects(session_, object, 1, found);
  }
  CK_RV Finish() {
    if (!active_) return CKR_OK;
    active_ = false;
    return p11_->C_FindObjectsFinal(session_);
  }

 private:
  CK_FUNCTION_LIST_PTR p11_;
  CK_SESSION_HANDLE session_;
  bool active_ = false;
};

}  // namespace vekt::fs
