// Has the servers move a file's times after it was written or read, with few requests.
#pragma once

#include "file/writeback/idle_flusher.h"
#include "vekt/export.h"

namespace vekt::fs {

class AttrReader;
class Attributes;
class ClientCore;

// The servers use their own clocks. Failures are traced and dropped. Thread-safe; may block.
class VEKT_EXPORT TimeUpdates {
 public:
  TimeUpdates(ClientCore& core, AttrReader& reader, Attributes& attributes);

  // Defers an update of the access time if the server wants one, asking at most once an hour. Null
  // `creds` mean the calling thread's user.
  void CheckAndUpdateAtime(Inode& inode, const CredentialsMsg* creds = nullptr);
  // The part of that which never blocks: whether this read is the one in the hour that is to ask.
  static bool ClaimAtimeCheck(Inode& inode);
  void FlushAtimeUpdates(const Inode& inode);

  // After a write that did not move the modification time.
  void DeferMtimeUpdate(Inode& inode, const CredentialsMsg& writer);
  // The part of that which never blocks: false, having done nothing, if there is no idle flusher
  // to leave the update to.
  [[nodiscard]] bool QueueMtimeUpdate(Inode& inode, const CredentialsMsg& writer);

  // At once, for the calling thread's user.
  bool isAtimeUpdateNeeded(const Inode& inode);
  void SetAtime(const Inode& inode);
  void SetMtime(Inode& inode);

  IdleFlusherList& idleflusherlist() { return idle_; }

 private:
  void Defer(Inode& inode, InodeDeferredOpType type, const CredentialsMsg& creds);
  void processDeferredOp(Inode& inode, InodeDeferredOpType type, const char* runner);

  ClientCore& core_;
  AttrReader& reader_;
  Attributes& attributes_;
  IdleFlusherList idle_;
};

}  // namespace vekt::fs
