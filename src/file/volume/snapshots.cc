/*
 * Creates snapshots and lists those of a container, each through a typed call to a file server. An
 * op struct says whom the call targets, on whose behalf it runs and how its request is filled, and
 * the client's call loop sends it. Creation prepares its call once and then repeats that same
 * call, so that the verifier in the request can show whether a snapshot that already exists came
 * from an earlier try. Listing also reuses one call, moving the server's cookie from each reply
 * into the next request until the server reports the end.
 */
#include "file/volume/snapshots.h"

#include <cerrno>
#include <chrono>

#include "cluster/client_core.h"
#include "cluster/containers/cid_cache.h"
#include "cluster/settings/host_info.h"
#include "file/path/lookup_options.h"
#include "proto/fileserver.pb.h"

namespace vekt::fs {
namespace {

constexpr std::chrono::seconds kBackoffStep{4};
constexpr std::chrono::seconds kBackoffMax{80};
constexpr uint32_t kReadWriteSnapId = 1;

// The server stores this with the snapshot, which lets a call recognise its own work.
uint64_t NewVerifier() {
  uint32_t sec = 0;
  uint32_t husec = 0;
  GetTime(&sec, &husec);
  // The seconds sit above bit 31, so a `husec` below 2^31 never runs into them, and the sum stays
  // below 2^63. For example, sec 1 and husec 5 give 2147483648 + 5 = 2147483653.
  return (uint64_t{sec} << 31) + husec;
}

struct SnapVolumeOp {
  using Request = SnapVolumeV2Request;
  using Reply = SnapVolumeResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(SnapVolumeV2Proc);

  // Both are references, so the snapshot and the credentials must outlive the call that holds this
  // op.
  const NewSnapshot& snapshot;
  const CredentialsMsg& creds;

  Fid Target() const { return Fid::OfContainer(snapshot.rootCid); }
  CallUser User() const { return CallUser::Given(&creds); }
  void Fill(Request& request) const {
    request.mutable_snapname()->assign(snapshot.name);
    request.set_volid(snapshot.volId);
    request.set_rwrootcid(snapshot.rootCid);
    request.set_ismirrorsnapshot(snapshot.mirrorSnapshot);
    // Zero means no expiration, and then the field stays unset instead of being sent as 0.
    if (snapshot.expirationTime != 0) request.set_expirationtime(snapshot.expirationTime);
    if (snapshot.mirrorSnapshot) request.set_matchfeaturelist(false);
    request.set_verifier(NewVerifier());
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "SnapVolumeV2Proc volume %s snapshot %s", snapshot.volumeName,
                    snapshot.name);
  }
};

// The snapshot that an EEXIST is about.
enum class Existing { kForeign, kOurs, kOursUnfinished };

// Reads the reply of a send that has just failed with EEXIST, in which the server describes the
// snapshot that holds the name. Must run before the call is sent again, as it compares that reply
// with the request's verifier.
Existing JudgeExisting(const TypedCall<SnapVolumeOp>& call) {
  const auto conclude = [&](Existing existing, uint8_t level, const char* finding) {
    VEKT_TRACE_AT(Module::Client, level,
                  "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier %s",
                  call.op.snapshot.volumeName, call.op.snapshot.name, finding);
    return existing;
  };
  const auto& record = call.reply.snapshotinfo();
  // Without a verifier nothing ties the snapshot to this call, so it counts as someone else's and
  // is never deleted.
  if (!record.has_verifier()) return conclude(Existing::kForeign, TraceLevel::Debug, "missing");
  if (static_cast<uint64_t>(record.verifier()) != call.request.verifier()) {
    return conclude(Existing::kForeign, TraceLevel::Debug, "mismatches");
  }
  // An earlier try finished the work although its success did not arrive here, so the EEXIST
  // stands for success.
  if (!record.snapshotinprogress()) {
    return conclude(Existing::kOurs, TraceLevel::Debug, "matches. Treating this as successful");
  }
  return conclude(Existing::kOursUnfinished, TraceLevel::Info,
                  "matches, but snapshot create is incomplete. Deleting snapshot and retrying");
}

int SendUntilSettled(ClientCore& core, TypedCall<SnapVolumeOp>& call) {
  // The wait grows by 4 s a round up to 80 s and then starts over: 4 % 80 + 4 = 8, 76 % 80 + 4 =
  // 80, and 80 % 80 + 4 = 4. No number of rounds ends the loop; a result other than EEXIST, a
  // verdict, a failed deletion or the client's closing does.
  for (auto backoff = kBackoffStep;; backoff = backoff % kBackoffMax + kBackoffStep) {
    if (const int err = core.calls().Send(call); err != EEXIST) return err;
    const Existing existing = JudgeExisting(call);
    if (existing != Existing::kOursUnfinished) return existing == Existing::kOurs ? 0 : EEXIST;

    // The id comes from the reply, so the deletion hits the unfinished snapshot itself and not
    // whatever bears the name by then.
    const int err =
        core.GetCidCache().DeleteSnapshot(call.reply.snapshotinfo().snapshotid(), call.op.creds);
    // ENOENT means that the unfinished snapshot is already gone, which is as good as having
    // deleted it. After another failure the name stays taken, so the caller gets EEXIST and only
    // the trace tells the deletion's own error.
    if (err != 0 && err != ENOENT) {
      VEKT_TRACE(Client, Err,
                 "createSnapshot volume %s snapshot %s : failed with EEXIST, and deletion of "
                 "incomplete snapshot failed %lld",
                 call.op.snapshot.volumeName, call.op.snapshot.name, err);
      return EEXIST;
    }
    if (!core.threads().SleepUnlessClosing(backoff)) return ECANCELED;
  }
}

struct SnapshotListOp {
  using Request = GetSnapshotListRequest;
  using Reply = GetSnapshotListResponse;
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(GetSnapshotListProc);

  uint32_t cid;

  Fid Target() const { return Fid::OfContainer(cid); }
  CallUser User() const { return CallUser::None(); }
  void Fill(Request& request) const { request.set_cid(cid); }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, " GetSnapshotListProc for cid %d", cid); }
};

// Prepares the call once and sends it for each page. On success `call.reply` still holds the last
// page, from which GetSnapshotList takes the version bounds.
int ReadPages(CallLoop& calls, TypedCall<SnapshotListOp>& call, SnapshotList& list) {
  if (const int err = calls.Prepare(call)) return err;
  while (true) {
    if (const int err = calls.Send(call)) return err;
    for (const SnapCidInfo& listed : call.reply.snapshotlist().snapshotinfo()) {
      // Copies just these three fields; whatever else the server lists for a snapshot does not
      // reach the caller.
      SnapCidInfo& entry = *list.add_snapshotinfo();
      entry.set_snapcid(listed.snapcid());
      entry.set_snapid(listed.snapid());
      entry.set_snaptxvn(listed.snaptxvn());
    }
    if (call.reply.eod()) return 0;
    if (!call.reply.has_cookie()) return EIO;  // The same page would come again, for ever.
    *call.request.mutable_cookie() = call.reply.cookie();
  }
}

}  // namespace

int Snapshots::createSnapshot(const NewSnapshot& snapshot, const CredentialsMsg& userCreds) {
  TypedCall call(SnapVolumeOp{snapshot, userCreds});
  // Has to come before the loop: preparing anew for each try could change the verifier, and the
  // call would no longer recognise its own snapshot.
  if (const int err = core_.calls().Prepare(call)) return err;
  const int err = SendUntilSettled(core_, call);
  if (err != 0) {
    // Errors that count as quiet are traced at debug level only, but are returned like the others.
    VEKT_TRACE_AT(Module::Client, IsQuietLookupError(err) ? TraceLevel::Debug : TraceLevel::Err,
                  "Snapshot create failed for Volume %s, snapshot %s, error %lld",
                  snapshot.volumeName, snapshot.name, err);
  }
  return err;
}

int Snapshots::createSnapshot(const NewSnapshot& snapshot, const char* username) {
  return CreateSnapshotAs(snapshot, username, nullptr);
}

int Snapshots::createSnapshotLite(const NewSnapshot& snapshot, const char* username,
                                  int64_t clusterOps) {
  return CreateSnapshotAs(snapshot, username, &clusterOps);
}

int Snapshots::CreateSnapshotAs(const NewSnapshot& snapshot, const char* username,
                                const int64_t* clusterOps) {
  CredentialsMsg creds;
  // The credentials live on this stack frame, which suffices because createSnapshot blocks until
  // the call is settled.
  if (const int err = core_.AddCredentials(&creds, username, nullptr, clusterOps)) return err;
  return createSnapshot(snapshot, creds);
}

int Snapshots::GetSnapshotList(uint32_t cid, SnapshotList* snapshotList) {
  VEKT_TRACE(Client, Debug, "GetSnapshotList, cid: %d", cid);
  TypedCall call(SnapshotListOp{cid});
  if (const int err = ReadPages(core_.calls(), call, *snapshotList)) {
    VEKT_TRACE(Client, Err, "GetSnapshotList failed with err %d for cid %d", err, cid);
    return err;
  }
  // Added only after all pages have arrived, so a list without this last entry is an incomplete
  // one.
  SnapCidInfo& itself = *snapshotList->add_snapshotinfo();
  itself.set_snapcid(cid);
  itself.set_snapid(kReadWriteSnapId);
  snapshotList->set_rwtxminvn(call.reply.snapshotlist().rwtxminvn());
  snapshotList->set_rwtxmaxvn(call.reply.snapshotlist().rwtxmaxvn());
  VEKT_TRACE(Client, Debug, "GetSnapshotList, cid: %d, snapshot count: %d", cid,
             snapshotList->snapshotinfo_size());
  return 0;
}

}  // namespace vekt::fs
