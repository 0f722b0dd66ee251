/*
 * Decides when a file's access or modification time needs moving, and has the request sent either
 * later, from the idle flusher list, or at once. Both ways lead to processDeferredOp, which the
 * list calls back and Defer calls itself if the list refuses the work. An access time first has to
 * pass ClaimAtimeCheck and a question to the server; a modification time is queued without either.
 */
#include "file/writeback/time_updates.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/coarse_clock.h"
#include "cluster/client_core.h"
#include "file/inode/inode.h"
#include "file/namespace/attributes.h"
#include "file/path/attr_reader.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kAtimeCheckSeconds = 3600;

// The range leaves out its lower bound and includes its upper one.
bool IsSnapshotContainer(uint32_t cid) {
  const VektClusterDefaults& defaults = VektClusterDefaults::default_instance();
  return cid > defaults.snapcontainermin() && cid <= defaults.snapcontainermax();
}

}  // namespace

// idle_ gets a callback bound to this object, which therefore must stay at its address.
TimeUpdates::TimeUpdates(ClientCore& core, AttrReader& reader, Attributes& attributes)
    : core_(core),
      reader_(reader),
      attributes_(attributes),
      idle_(core.threads(), std::bind_front(&TimeUpdates::processDeferredOp, this)) {}

bool TimeUpdates::ClaimAtimeCheck(Inode& inode) {
  if (!inode.atimeUpdateNeeded() || IsSnapshotContainer(inode.primaryFid().cid)) return false;
  // The hour is an age, on the monotonic clock. An inode never checked (0) is due however young
  // that clock, and a check stamps at least 1 so that it counts as made.
  const uint64_t now = std::max<uint64_t>(CoarseMonotonicSeconds(), 1);
  // An inode checked at second 100 is due again from 3701 on, not yet at 3700. If several threads
  // find it due at once, the exchange lets one of them claim it, as the others no longer find the
  // value they read.
  uint64_t last = inode.lastAtimeUpdateChecked;
  return (last == 0 || now > last + kAtimeCheckSeconds) &&
         inode.lastAtimeUpdateChecked.compare_exchange_strong(last, now);
}

// The claim comes first, so that threads which lose it ask the server nothing. It is spent even if
// a later step fails: the next try comes an hour on.
void TimeUpdates::CheckAndUpdateAtime(Inode& inode, const CredentialsMsg* creds) {
  if (!ClaimAtimeCheck(inode) || !isAtimeUpdateNeeded(inode)) return;
  CredentialsMsg own;
  if (const int err = creds == nullptr ? core_.AddCredentials(&own) : 0) {
    VEKT_TRACE(Client, Err, "CheckAndUpdateAtime: AddCredentials Failed %s(%lld)", STRERROR(err),
               err);
    return;
  }
  Defer(inode, InodeDeferredOpType::SETATIME, creds != nullptr ? *creds : own);
}

void TimeUpdates::FlushAtimeUpdates(const Inode& inode) {
  idle_.RunDeferredOpNow(inode, InodeDeferredOpType::SETATIME);
}

void TimeUpdates::DeferMtimeUpdate(Inode& inode, const CredentialsMsg& writer) {
  VEKT_TRACE(Client, Debug, "DoWriteRPC egid: %llu %s",
             writer.gids().empty() ? kNoGid : writer.gids(0), inode.name());
  Defer(inode, InodeDeferredOpType::SETMTIME, writer);
}

bool TimeUpdates::QueueMtimeUpdate(Inode& inode, const CredentialsMsg& writer) {
  VEKT_TRACE(Client, Debug, "DoWriteRPC egid: %llu %s",
             writer.gids().empty() ? kNoGid : writer.gids(0), inode.name());
  return idle_.EnqueueInodeDeferredOp(inode, InodeDeferredOpType::SETMTIME, writer);
}

void TimeUpdates::Defer(Inode& inode, InodeDeferredOpType type, const CredentialsMsg& creds) {
  if (idle_.EnqueueInodeDeferredOp(inode, type, creds)) return;
  // The request has to go out as the user in `creds`, who need not be the calling thread's.
  const ScopedUser actingFor(UserInfo::From(creds));
  processDeferredOp(inode, type, "the caller");
}

// An access time is checked with the server again, because the update may have waited in the list
// and the time may have moved since.
void TimeUpdates::processDeferredOp(Inode& inode, InodeDeferredOpType type, const char* runner) {
  const bool mtime = type == InodeDeferredOpType::SETMTIME;
  VEKT_TRACE(Client, Debug, "Updating %s from %s for fid %llu.%llu.%llu", mtime ? "mtime" : "atime",
             runner, VEKT_FID(inode.primaryFid()));
  if (mtime) {
    SetMtime(inode);
  } else if (isAtimeUpdateNeeded(inode)) {
    SetAtime(inode);
  }
}

bool TimeUpdates::isAtimeUpdateNeeded(const Inode& inode) {
  VekClntFileAttr fattr;
  const int err = reader_.GetAttr(inode.primaryFid(), &fattr);
  // ESTALE is left untraced and simply counts as no update needed.
  if (err != 0 && err != ESTALE) {
    VEKT_TRACE(Client, Err, "getattr failed: rpc error %s(%lld) for file %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(inode.primaryFid()));
  }
  return err == 0 && fattr.atimeUpdateNeeded;
}

void TimeUpdates::SetAtime(const Inode& inode) {
  if (const int err = attributes_.DoUpdateAtime(inode.primaryFid())) {
    VEKT_TRACE(Client, Err, "Update Atime for fid %llu.%llu.%llu Failed with err %d",
               VEKT_FID(inode.primaryFid()), err);
  }
}

void TimeUpdates::SetMtime(Inode& inode) {
  SetattrRequest request;
  inode.primaryFid().CopyTo(request.mutable_node());
  // These two flags and the bits given to DoSetAttr below name the same times and must change
  // together.
  request.mutable_sattr()->set_setservermtime(true);
  request.mutable_sattr()->set_setserverctime(true);
  request.set_needrespattrs(true);
  request.set_checkpermsforowner(true);
  SetattrResponse reply;
  if (const int err = attributes_.DoSetAttr(&request, &reply, ServerMtimeBit | ServerCtimeBit)) {
    VEKT_TRACE(Client, Err, "Setting mtime for fid %llu.%llu.%llu failed with err %d",
               VEKT_FID(inode.primaryFid()), err);
  } else if (reply.has_attr()) {
    inode.UpdateFattrMTime(reply.attr());
  }
}

}  // namespace vekt::fs
