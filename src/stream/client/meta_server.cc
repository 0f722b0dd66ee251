// Finding a stream's meta server, and the consumers' requests to it by stream name.
#include <cerrno>
#include <optional>

#include "client/vek_client.h"
#include "cluster/identity/thread_user.h"
#include "proto/runnelserver.pb.h"
#include "stream/client/runnel_client.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "stream/service/stream_service.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The first tablet, that of the empty key.
int FirstTablet(RunnelStreamInfo& sinfo, TabletEntry* tablet) {
  return sinfo.vekClient()->TableStateOf(*sinfo.inode()).GetTabletEntry({}, tablet);
}

// Turns an errno into the status a joining consumer gets. It is for failures only: 0 would also
// fall to RPC_FAILURE, so the caller tests err first.
JoinStatusCode JoinStatusOf(int err) {
  switch (err) {
    case EINVAL:
      return ARGUMENTS_INVALID;
    case ENOSYS:
      return FUNCTION_UNAVAILABLE;
    case EACCES:
      return STREAM_AUTHORIZATION_FAILED;
    default:
      return RPC_FAILURE;
  }
}

}  // namespace

// `binding` is for the master server of the stream's first tablet. The stream is needed just to
// find that tablet and is closed before the server is asked for.
int RunnelClient::FindMetaServerBinding(StringRef streamName, RpcBinding** binding) {
  RunnelStreamInfo* sinfo = nullptr;
  int err = OpenStream(streamName, true, &sinfo);
  if (err != 0) {
    if (sinfo != nullptr) CloseStream(sinfo, err);
    return err;
  }
  TabletEntry tablet;
  err = FirstTablet(*sinfo, &tablet);
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetTabletEntry in FindMetaServerId failed with error %d", err);
    CloseStream(sinfo, err);
    return err;
  }
  VekClient* client = sinfo->vekClient();
  // The close may delete the handle, so the client pointer is read from it beforehand and sinfo is
  // not used again.
  CloseStream(sinfo, 0);
  FidMsg fid;
  tablet.fid().CopyTo(&fid);
  return StreamService(*client).GetMasterServerId(fid, binding);
}

int RunnelClient::GetMetaServerTablet(StringRef streamName, FidMsg* fid) {
  RunnelStreamInfo* sinfo = nullptr;
  int err = OpenStream(streamName, true, &sinfo);
  if (err != 0) return err;
  TabletEntry tablet;
  err = FirstTablet(*sinfo, &tablet);
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetTabletEntry failed with error %d", err);
  } else {
    tablet.fid().CopyTo(fid);
  }
  // The error goes along because ESTALE makes CloseStream drop the stream from the cache, and the
  // next open by this name then starts afresh.
  CloseStream(sinfo, err);
  return err;
}

int RunnelClient::RunnelSubscriptionRequest(StringRef streamName, SubscriptionRequest* req,
                                            SubscriptionResponse* resp) {
  RunnelStreamInfo* sinfo = nullptr;
  int err = OpenStream(streamName, true, &sinfo);
  if (err != 0) return err;
  {
    // The block ends the user scope before CloseStream runs, so only the request is made inside
    // it.
    const ClientUserScope user(*this);
    err = StreamService(*sinfo->vekClient()).RunnelSubscription(*sinfo->inode(), {}, req, resp);
  }
  CloseStream(sinfo, err);
  return err;
}

// Takes the same path as RunnelSubscriptionRequest, but with no response to fill: the returned
// error is all the caller learns.
int RunnelClient::RunnelSubscriptionAck(StringRef streamName, SubscriptionUpdateAck* req) {
  RunnelStreamInfo* sinfo = nullptr;
  int err = OpenStream(streamName, true, &sinfo);
  if (err != 0) return err;
  {
    const ClientUserScope user(*this);
    err = StreamService(*sinfo->vekClient()).RunnelSubscriptionAck(*sinfo->inode(), {}, req);
  }
  CloseStream(sinfo, err);
  return err;
}

// Has no return value: a failure is told only through the join status. The stream is the
// configured default one, not one the caller names.
void RunnelClient::RunnelJoinGroupRequest(JoinGroupRequest* req, JoinGroupResponse* resp) {
  RunnelStreamInfo* sinfo = nullptr;
  int err = OpenStream(config().consumerDefaultStreamName(), true, &sinfo);
  if (err != 0) {
    VEKT_TRACE(StreamsClient, Err, "OpenStreamAndCache failed with error %d", err);
    resp->set_joinstatus(STREAM_UNAVAILABLE);
    return;
  }
  {
    const ClientUserScope user(*this);
    err = StreamService(*sinfo->vekClient()).RunnelJoinGroup(*sinfo->inode(), {}, req, resp);
  }
  // With err 0 the status stays as the call left it in `resp`; EACCES, for one, turns into
  // STREAM_AUTHORIZATION_FAILED.
  if (err != 0) resp->set_joinstatus(JoinStatusOf(err));
  CloseStream(sinfo, err);
}

}  // namespace vekt::fs
