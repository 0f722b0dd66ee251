/*
 * Sends tier administration requests and hands the answers back through the caller's pointers. For
 * a request to a file server, a small operation struct states the target fid, the access, the
 * procedure, the options and how the request is filled. A TypedCall wraps it, Prepare builds the
 * request, Send delivers it and Finish yields the final error, with the answer left in call.reply.
 * Nothing may be sent once Prepare has failed. The stripe requests bypass that path: they go
 * straight over the gateway binding that the caller supplies and so add their credentials
 * themselves.
 */
#include "tier/ops/tier_admin.h"

#include <algorithm>
#include <cerrno>

#include "cluster/call/call.h"
#include "cluster/call/call_loop.h"
#include "cluster/client_core.h"
#include "proto/ferrygateway.pb.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// A server that lacks one of these procedures gets one try: asking another copy cannot help, and
// the administration tools that call them report the lack.
constexpr CallOptions kOnce{.unsupportedIsFinal = true};

// The requests that the caller built whole, credentials and all, for the container's master.
template <typename Req, typename Rep>
struct AsBuiltOp {
  using Request = Req;
  using Reply = Rep;
  static constexpr Access kAccess = Access::kUpdate;

  // Borrowed from the caller, so the request must stay alive and unchanged until Prepare has
  // copied it through Fill; the purge trace reads it as well.
  const Req* built = nullptr;
  Fid target;
  Proc proc;

  Fid Target() const { return target; }
  CallOptions Options() const { return kOnce; }
  // A member function, where the other operations have a static kProc, because one template serves
  // several procedures and the value is known only when the operation is built.
  Proc Procedure(const ServerFeatures&) const { return proc; }
  // No user is named, since the request already carries the credentials that the caller put into
  // it.
  CallUser User() const { return CallUser::None(); }
  void Fill(Request& request) const { request = *built; }
};

struct VcdListOp : AsBuiltOp<ContainerVcdListRequest, ContainerVcdListResponse> {
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ContainerVcdListProc for fid %llu.%llu.%llu", VEKT_FID(target));
  }
};

// Needs at least one entry in vcdlists, because the trace reads the first without a check;
// SendTieredDataPurgeReq refuses an empty list before it builds this. The trace shows the
// container of the first file, which can differ from the container in `target`.
struct PurgeOp : AsBuiltOp<TieredDataPurgeRequest, TieredDataPurgeResponse> {
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TieredDataPurgeProc for cid %u", built->vcdlists(0).fid().cid());
  }
};

// Copies a request built by the caller like AsBuiltOp, but declares no User of its own, so the
// calling thread's identity is filled in during Prepare.
struct AuditOp {
  using Request = TieredAuditRequest;
  using Reply = TieredAuditResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(TieredAuditProc);

  const TieredAuditRequest* built = nullptr;
  Fid target;

  Fid Target() const { return target; }
  CallOptions Options() const { return kOnce; }
  void Fill(Request& request) const { request = *built; }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TieredAuditProc for fid %llu.%llu.%llu", VEKT_FID(target));
  }
};

struct VcdStatsOp {
  using Request = ContainerVcdStatsRequest;
  using Reply = ContainerVcdStatsResponse;
  // Read access lets any live copy of the container answer. The operations with update access go
  // to the master instead, so changing this value changes which server is asked.
  static constexpr Access kAccess = Access::kRead;
  static constexpr Proc kProc = VEKT_FS_PROC(ContainerVcdStatsProc);

  uint32_t cid = 0;

  // The request names a container and no file, so the fid made from the container id serves only
  // to find the server.
  Fid Target() const { return Fid::OfContainer(cid); }
  CallOptions Options() const { return kOnce; }
  void Fill(Request& request) const { request.set_cid(cid); }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, " ContainerVcdStatsProc for cid: %d", cid); }
};

struct InitiateOffloadOp {
  using Request = ContainerInitiateOffloadRequest;
  using Reply = ContainerInitiateOffloadResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = VEKT_FS_PROC(ContainerInitiateOffloadProc);

  uint32_t cid = 0;

  Fid Target() const { return Fid::OfContainer(cid); }
  CallOptions Options() const { return kOnce; }
  void Fill(Request& request) const { request.set_cid(cid); }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "ContainerInitiateOffloadProc for cid %d", cid);
  }
};

// A server marked down gets one try, and the timing lines carry the labels with their commas.
constexpr CallOptions kOneTryIfDown{.forceSoftMount = true, .unsupportedIsFinal = true};

// Creates stripelets in one of two modes that Fill keeps apart. With `alloc` the server gets a
// count and picks the fids; without it the server gets the fids and a count of 0. `fids` is
// borrowed and is read only in the second mode.
struct CreateStripeletOp {
  using Request = CreateStripeletRequest;
  using Reply = CreateStripeletResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = {kFileServerProgram, FSProg::CreateStripeletProc,
                                 "CreateStripeletProc,"};

  uint32_t cid = 0;
  uint32_t count = 0;
  const FidMsg* fids = nullptr;
  bool alloc = false;

  Fid Target() const { return Fid::OfContainer(cid); }
  CallOptions Options() const { return kOneTryIfDown; }
  // Returns the same sattr message that Fill writes to. Fill therefore sets single fields on it;
  // assigning a whole message there would wipe whatever had been put in before.
  SetattrMsg* Owner(Request& request) const { return request.mutable_sattr(); }
  void Fill(Request& request) const {
    request.set_cid(cid);
    SetattrMsg& sattr = *request.mutable_sattr();
    sattr.set_mode(0666);
    sattr.set_cancompress(false);
    // For a count of 3, `alloc` sends numstripelets 3 and no fids, while the other mode sends
    // numstripelets 0 and three fids.
    request.set_numstripelets(alloc ? count : 0);
    if (!alloc) {
      for (uint32_t i = 0; i < count; ++i) *request.add_stripeletfids() = fids[i];
    }
  }
  void Trace(TraceAs as) const { VEKT_CALL_TRACE(as, "CreateStripeletProc cid: %u", cid); }
};

// Deletes stripelets with one request to one container's master, chosen by the first fid. Target
// and Trace read fids[0] unchecked, so `count` must be at least 1, which DeleteStripelets ensures.
struct DeleteStripeletOp {
  using Request = DeleteStripeletRequest;
  using Reply = DeleteStripeletResponse;
  static constexpr Access kAccess = Access::kUpdate;
  static constexpr Proc kProc = {kFileServerProgram, FSProg::DeleteStripeletProc,
                                 "DeleteStripeletProc,"};

  uint32_t count = 0;
  const FidMsg* fids = nullptr;

  Fid Target() const { return Fid(fids[0]); }
  CallOptions Options() const { return kOneTryIfDown; }
  // Returns an error where the other operations' Fill returns nothing: a nonzero value makes
  // Prepare fail, and the half-filled request is never sent.
  int Fill(Request& request) const {
    for (uint32_t i = 0; i < count; ++i) {
      // The request goes to the container of fids[0], so a fid from elsewhere would reach the
      // wrong server. With containers 2049, 2049 and 2050 the third fid ends the loop with EINVAL.
      if (fids[i].cid() != fids[0].cid()) return EINVAL;
      *request.add_stripelets()->mutable_fid() = fids[i];
    }
    return 0;
  }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "DeleteStripeletProc fid %llu.%llu.%llu", VEKT_FID(fids[0]));
  }
};

// Copies the reply's fids over the caller's array of `room`: E2BIG when they do not all fit.
template <typename Fids>
int CopyFids(const Fids& from, FidMsg* to, uint32_t room, uint32_t* copied) {
  // With 5 fids in the reply and room for 3, the first 3 are copied, `*copied` is 3 and the result
  // is E2BIG. With 2 fids and room for 3, both are copied, the third slot keeps its old value and
  // the result is 0.
  const auto fit = std::min<uint32_t>(static_cast<uint32_t>(from.size()), room);
  for (uint32_t i = 0; i < fit; ++i) to[i] = from.Get(static_cast<int>(i));
  *copied = fit;
  return static_cast<uint32_t>(from.size()) > room ? E2BIG : 0;
}

// Fills the request of `call` as the calling thread's user. A failure, after which nothing is sent,
// is traced as the credentials'.
template <typename Op>
int PrepareAsCaller(CallLoop& calls, TypedCall<Op>& call) {
  const int err = calls.Prepare(call);
  if (err != 0) VEKT_TRACE(Client, Err, "AddCredentials failed with err: %d", err);
  return err;
}

// The stripelets of a reply over the caller's array of `room`, and the server's first failure:
// E2BIG when they do not all fit.
template <typename Reply>
int TakeStripelets(const Reply& reply, FidMsg* fids, uint32_t room, uint32_t* copied,
                   uint32_t* firstFailureStatus) {
  // E2BIG is held back until the failure status is stored, so a caller whose array was too small
  // still learns both the copied count and the server's status.
  const int fits = CopyFids(reply.stripeletfids(), fids, room, copied);
  *firstFailureStatus = static_cast<uint32_t>(reply.firstfailurestatus());
  return fits;
}

}  // namespace

int TierAdmin::GetVcdListFromContainer(const ContainerVcdListRequest& req,
                                       ContainerVcdListResponse* resp) {
  const Fid target = Fid::OfContainer(req.cid());
  TypedCall call(
      VcdListOp{{.built = &req, .target = target, .proc = VEKT_FS_PROC(ContainerVcdListProc)}});
  CallLoop& calls = core_.calls();
  // Calls Prepare directly and not PrepareAsCaller, whose trace would blame credentials that this
  // request does not take from the thread.
  int err = calls.Prepare(call);
  if (err == 0) err = call.Finish(calls.Send(call));
  // Merges instead of assigning: what the caller already has in `resp` stays, and repeated fields
  // grow by the new entries. A caller that wants only this answer must pass an empty message. The
  // merge also runs after a failure, with whatever reply there is.
  resp->MergeFrom(call.reply);
  if (err != 0) {
    VEKT_TRACE(Client, Err, "ContainerVcdListProc failed with err %d for fid %llu.%llu.%llu", err,
               VEKT_FID(target));
  }
  return err;
}

int TierAdmin::SendTieredAuditReq(TieredAuditRequest* req, TieredAuditResponse* resp) {
  // The filelet's fid wins when both are set, because its container may differ from that of the
  // primary fid.
  const Fid target = req->has_fileletfid() ? Fid(req->fileletfid()) : Fid(req->primaryfid());
  TypedCall call(AuditOp{.built = req, .target = target});
  CallLoop& calls = core_.calls();
  // The identity goes into the request unless it cannot be had: then nothing is sent.
  if (const int err = PrepareAsCaller(calls, call)) return err;
  *req->mutable_creds() = call.request.creds();
  // `resp` is overwritten before the error is looked at, so after a failed send it holds the last
  // reply or an empty message, not the caller's old content.
  const int err = call.Finish(calls.Send(call));
  *resp = call.reply;
  if (err != 0) {
    VEKT_TRACE(Client, Err, "TieredAuditProc failed with err %d for fid %llu.%llu.%llu", err,
               VEKT_FID(target));
  }
  return err;
}

int TierAdmin::GetContainerVcdStats(uint32_t cid, ContainerVcdStatsResponse* resp) {
  // Cleared up front because a failed PrepareAsCaller returns before the assignment below, and the
  // caller would otherwise see its old figures.
  resp->Clear();
  TypedCall call(VcdStatsOp{.cid = cid});
  CallLoop& calls = core_.calls();
  if (const int err = PrepareAsCaller(calls, call)) return err;
  const int err = call.Finish(calls.Send(call));
  *resp = call.reply;
  if (err != 0) {
    VEKT_TRACE(Client, Err, "ContainerVcdStatsProc failed with err: %d, cid: %d", err, cid);
  }
  return err;
}

int TierAdmin::GetOffloadReadCookie(uint32_t cid, uint64_t* cookie) {
  VEKT_TRACE(Client, Debug, "GetOffloadReadCookie: cid: %d", cid);
  TypedCall call(InitiateOffloadOp{.cid = cid});
  CallLoop& calls = core_.calls();
  if (const int err = PrepareAsCaller(calls, call)) return err;
  const int err = call.Finish(calls.Send(call));
  if (err != 0) {
    VEKT_TRACE(Client, Err, " ContainerInitiateOffload failed with err %d for cid %d", err, cid);
    return err;
  }
  *cookie = call.reply.cookie();
  return 0;
}

int TierAdmin::SendTieredDataPurgeReq(uint32_t rwCid, const TieredDataPurgeRequest& req,
                                      uint32_t* staleCids, int capacity, int* numStaleCids) {
  *numStaleCids = 0;
  // Must come before the next line and the PurgeOp, which both read entry 0.
  if (req.vcdlists().empty()) return EINVAL;
  const FidMsg& first = req.vcdlists(0).fid();
  // The target joins the read-write container with the first file's other two numbers. For rwCid
  // 2100 and a first file 2049.40.131 it is 2100.40.131, so the request is routed to container
  // 2100 and not to 2049.
  TypedCall call(PurgeOp{{.built = &req,
                          .target = Fid(rwCid, first.cinum(), first.uniq()),
                          .proc = VEKT_FS_PROC(TieredDataPurgeProc)}});
  CallLoop& calls = core_.calls();
  int err = calls.Prepare(call);
  if (err == 0) err = call.Finish(calls.Send(call));
  if (err != 0) VEKT_TRACE(Client, Err, "TieredDataPurgeProc failed with err %d", err);
  // The last reply's, whatever the outcome; none when no reply came.
  const auto& stale = call.reply.stalecontainers();
  if (stale.empty()) return err;
  *numStaleCids = stale.size();
  // A null array or a negative capacity gives room for none. With 4 stale containers and capacity
  // 3, three are copied, `*numStaleCids` is 4 and the result is E2BIG; with capacity 4 it is
  // ESTALE.
  const int fit = staleCids != nullptr ? std::clamp(capacity, 0, stale.size()) : 0;
  // A count of 0 copies nothing, so a null `staleCids` is never written through.
  std::copy_n(stale.begin(), fit, staleCids);
  // The call's own error outranks E2BIG and ESTALE, though the stale containers have been handed
  // over by now.
  if (err != 0) return err;
  if (fit < stale.size()) return E2BIG;
  VEKT_TRACE(Client, Err,
             "TieredDataPurgeProc returned stale containers,  Marking error for current request "
             "as ESTALE");
  return ESTALE;
}

// Without `alloc` the array `stripeletFids` is both input and output: Prepare copies its fids into
// the request, and only a successful reply overwrites them. With `alloc` it is output alone and
// may start uninitialised in meaning, but must still hold `reqNumStripelets` entries.
int TierAdmin::CreateStripelets(uint32_t cid, uint32_t reqNumStripelets, FidMsg* stripeletFids,
                                bool alloc, uint32_t* outNumStripelets,
                                uint32_t* firstFailureStatus) {
  *outNumStripelets = 0;
  TypedCall call(CreateStripeletOp{
      .cid = cid, .count = reqNumStripelets, .fids = stripeletFids, .alloc = alloc});
  CallLoop& calls = core_.calls();
  if (const int err = calls.Prepare(call)) return err;
  if (const int err = call.Finish(calls.Send(call))) {
    VEKT_TRACE(Client, Err, "CreateStripeletProc failed with error %s(%lld) for fid %llu.%llu.%llu",
               STRERROR(err), err, cid, 0, 0);
    return err;
  }
  return TakeStripelets(call.reply, stripeletFids, reqNumStripelets, outNumStripelets,
                        firstFailureStatus);
}

int TierAdmin::DeleteStripelets(uint32_t reqNumStripelets, FidMsg* stripeletFids,
                                uint32_t* outNumStripelets, uint32_t* firstFailureStatus) {
  // Checked before the call is built, since both the target and the trace take the first fid.
  if (reqNumStripelets == 0) return EINVAL;
  TypedCall call(DeleteStripeletOp{.count = reqNumStripelets, .fids = stripeletFids});
  CallLoop& calls = core_.calls();
  if (const int err = calls.Prepare(call)) return err;
  if (const int err = call.Finish(calls.Send(call))) {
    VEKT_TRACE(Client, Err, "DeleteStripeletProc failed with error %s(%lld) for fid %llu.%llu.%llu",
               STRERROR(err), err, VEKT_FID(stripeletFids[0]));
    return err;
  }
  return TakeStripelets(call.reply, stripeletFids, reqNumStripelets, outNumStripelets,
                        firstFailureStatus);
}

int TierAdmin::ECAllocStripe(RpcBinding* gwBinding, uint32_t cgId, uint32_t reqNumStripes,
                             FidMsg* stripeIds, uint32_t* outNumStripes) {
  ferrygateway::CGAllocStripeRequest request;
  request.set_containergroupid(cgId);
  request.set_numstripes(reqNumStripes);
  // The call loop is not involved here, so no Prepare adds the identity; without credentials the
  // request is not sent.
  if (const int err = core_.AddCredentials(request.mutable_creds())) return err;
  ferrygateway::CGAllocStripeResponse reply;
  const int err = CallLoop::MakeRpcBindingCall(
      gwBinding, Proc{kGatewayProgram, ferrygateway::CGAllocStripeProc, "CGAllocStripeProc"},
      &request, &reply);
  if (err != 0) {
    if (outNumStripes != nullptr) *outNumStripes = 0;
    return err;
  }
  // Counted in a local because CopyFids writes through its pointer, while `outNumStripes` may be
  // null. The trace loop needs the number too.
  uint32_t copied = 0;
  const int fits = CopyFids(reply.stripeids(), stripeIds, reqNumStripes, &copied);
  for (uint32_t i = 0; i < copied; ++i) {
    VEKT_TRACE(Client, Debug, "ECAllocStripe: stripeId: %d %d %d", stripeIds[i].cid(),
               stripeIds[i].cinum(), stripeIds[i].uniq());
  }
  if (outNumStripes != nullptr) *outNumStripes = copied;
  return fits;
}

// Puts the given ids into a single request and returns the result of the binding call. A count of
// 0 is not refused, unlike in DeleteStripelets: it sends a request without ids.
int TierAdmin::ECDeleteStripe(RpcBinding* gwBinding, uint32_t cgId, uint32_t reqNumStripes,
                              const FidMsg* stripeIds) {
  ferrygateway::CGDeleteStripeRequest request;
  request.set_containergroupid(cgId);
  for (uint32_t i = 0; i < reqNumStripes; ++i) {
    *request.add_stripeids() = stripeIds[i];
    VEKT_TRACE(Client, Debug, "ECDeleteStripe: stripeId: %d %d %d", stripeIds[i].cid(),
               stripeIds[i].cinum(), stripeIds[i].uniq());
  }
  if (const int err = core_.AddCredentials(request.mutable_creds())) return err;
  ferrygateway::CGDeleteStripeResponse reply;
  return CallLoop::MakeRpcBindingCall(
      gwBinding, Proc{kGatewayProgram, ferrygateway::CGDeleteStripeProc, "CGDeleteStripeProc"},
      &request, &reply);
}

}  // namespace vekt::fs
