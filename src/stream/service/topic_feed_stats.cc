// Partition statistics, tablet by tablet.
#include <cerrno>
#include <limits>
#include <string>

#include "client/vek_client.h"
#include "cluster/call/call.h"
#include "cluster/call/proc.h"
#include "cluster/containers/cid_cache.h"
#include "file/inode/inode.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "stream/service/stream_service.h"
#include "table/call/op_base.h"
#include "table/tablet/table_state.h"
#include "table/tablet/tablet_entry.h"
#include "trace/error_text.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr Proc kTopicFeedStatProc = {kStreamProgram, TopicFeedStatProc, "TopicFeedStatProc"};

// One tablet's statistics. ESTALE and ERANGE end the request as they come, for the walk to look the
// tablet up again; a snapshot's or mirror's tablet is asked of any live copy.
struct TopicFeedStatOp : SwapsReplyOut<TopicFeedStatOp> {
  using Request = TopicFeedStatRequest;
  using Reply = TopicFeedStatResponse;
  static constexpr Access kAccess = Access::kUpdateReadOnCopy;
  static constexpr Proc kProc = kTopicFeedStatProc;
  static constexpr bool kCheckServerAlive = false;

  Fid tablet;
  uint64_t schemaVersion;
  const StringRef* startKey;  // both null: every partition of the tablet
  const StringRef* endKey;
  bool isPriviligedOp;
  Reply* out;

  Fid Target() const { return tablet; }
  void Fill(Request& request) const {
    tablet.CopyTo(request.mutable_tabletfid());
    request.set_schemaversion(schemaVersion);
    if (startKey != nullptr) request.set_startkey(startKey->data(), startKey->size());
    if (endKey != nullptr) request.set_endkey(endKey->data(), endKey->size());
    request.set_ispriviligedop(isPriviligedOp);
  }
  bool EndsAt(int status) const { return status == ESTALE || status == ERANGE; }
  void Trace(TraceAs as) const {
    VEKT_CALL_TRACE(as, "TopicFeedStatProc tablet %u.%u.%u", VEKT_FID(tablet));
  }
};

// Folds one tablet's entry into the running result: sizes add up, the lowest sequence comes from
// the first entry merged and the highest from the last. Entries must therefore come in key order.
// Entries of 1 to 50 and then 51 to 90 give 1 to 90.
void Merge(const TopicFeedStatInfo& rstat, int64_t* minTs, int64_t* maxTs,
           TopicFeedStatInfo* statp) {
  statp->set_physicalsize(statp->physicalsize() + rstat.physicalsize());
  statp->set_logicalsize(statp->logicalsize() + rstat.logicalsize());
  if (!statp->has_minseq()) statp->set_minseq(rstat.minseq());
  statp->set_maxseq(rstat.maxseq());
  // An entry without a time range counts as 0 to 0.
  *minTs = std::min(*minTs, rstat.timerange().mints());
  *maxTs = std::max(*maxTs, rstat.timerange().maxts());
  // The range is written only after an entry has been compared, so the walk's extreme starting
  // values do not show up in a result that merged nothing.
  statp->mutable_timerange()->set_mints(*minTs);
  statp->mutable_timerange()->set_maxts(*maxTs);
}

// When the lookup fails the method returns quietly, and the statistics stand without a location.
// Servers and ports are filled in step: position i of both describes the same host.
void AddServers(CidCache& cids, const Fid& tablet, TopicFeedStatInfo* statp) {
  std::vector<HostPort> hosts;
  HostPort master;
  if (cids.GetHostsPortsForCid(tablet.cid, &hosts, &master) != 0) return;
  if (!master.hostname.empty()) statp->set_master(master.hostname);
  statp->set_masterport(master.port);
  for (const HostPort& host : hosts) {
    statp->add_servers(host.hostname);
    statp->add_serverports(host.port);
  }
}

}  // namespace

// Guards the walk and the arithmetic after it. A next key must lie strictly past the key asked
// for, or the walk would ask the same range for ever: asked from k5, a next key of k5 or k3 gives
// EPROTO, and k6 passes.
int CheckFeedStatReply(const TopicFeedStatResponse& reply, StringRef key) {
  if (reply.has_nextkey() && StringRef(reply.nextkey()) <= key) return EPROTO;
  // Callers take the maximum plus one as the partition's end: the last sequence a message can
  // have is one below the largest number.
  for (const TopicFeedStatInfo& info : reply.feedinfos()) {
    // A maximum of -1 passes and makes the end 0.
    if (info.maxseq() < -1 || info.maxseq() == std::numeric_limits<int64_t>::max()) return EPROTO;
  }
  return 0;
}

// Walks the key range from tablet to tablet and moves rowKey on only after a good reply, so a
// retry repeats the same position. An empty range returns 0 with statp cleared; an error can leave
// in statp what earlier tablets gave.
int StreamService::RunnelTopicFeedStat(Inode& table, StringRef startKey, StringRef endKey,
                                       TopicFeedStatInfo* statp, bool isPriviligedOp) {
  statp->Clear();
  TableState& state = client_.TableStateOf(table);
  const std::string name = table.name();
  int64_t minTs = std::numeric_limits<int64_t>::max();
  int64_t maxTs = std::numeric_limits<int64_t>::min();
  std::string rowKey(startKey.view());
  int rangePasses = 0;

  while (StringRef(rowKey) < endKey) {
    TabletEntry tablet;
    if (int err = state.GetTabletEntry(rowKey, &tablet); err != 0) {
      VEKT_TRACE(Client, Err, "GetTabletEntry in RunnelTopicFeedStat failed with error %d", err);
      return err;
    }
    // A view of rowKey, good only until rowKey is assigned again; the call and the reply check
    // both use it before that.
    const StringRef key(rowKey);
    TopicFeedStatResponse reply;
    const int err = client_.calls().Run(TopicFeedStatOp{.tablet = tablet.fid(),
                                                        .schemaVersion = state.schemaVersion(),
                                                        .startKey = &key,
                                                        .endKey = &endKey,
                                                        .isPriviligedOp = isPriviligedOp,
                                                        .out = &reply});
    if (err == ERANGE) {
      VEKT_TRACE(Client, Debug, "Table %s, ERANGE in TopicFeedStat. Retrying with new tablet",
                 name.c_str());
      // The cached entry has to go first, or the next turn could find the same tablet again. Only
      // refusals with no good reply between them add up, since a good one sets the count back to
      // 0.
      state.InvalidateTabletEntry(tablet);
      // A server that keeps refusing the key would otherwise hold the walk for ever.
      if (++rangePasses >= kMaxRangePasses) {
        VEKT_TRACE(Client, Err, "Error in TopicFeedStat for table %s, error: %s(%lld)",
                   name.c_str(), STRERROR(ERANGE), static_cast<long long>(ERANGE));
        return ERANGE;
      }
      continue;
    }
    if (err == ESTALE) {
      state.InvalidateTabletEntry(tablet);
      TabletEntry fresh;
      if (int again = state.GetTabletEntry(rowKey, &fresh); again != 0) return again;
      // The lookup made after the entry was dropped decides: a different tablet is worth another
      // turn, while the same one leaves nothing new to ask, so the error goes to the caller.
      if (fresh.fid() == tablet.fid()) {
        VEKT_TRACE(Client, Err, "Error in TopicFeedStat for table %s, error: %s(%lld)",
                   name.c_str(), STRERROR(ESTALE), static_cast<long long>(ESTALE));
        return ESTALE;
      }
      VEKT_TRACE(Client, Debug,
                 "Table %s, ESTALE in TopicFeedStat operation. Retrying with new tablet.",
                 name.c_str());
      continue;
    }
    if (err != 0) {
      VEKT_TRACE(Client, Err,
                 "TopicFeedStatProcRPC failed for table %s, error = %s, fid %llu.%llu.%llu",
                 name.c_str(), STRERROR(err), VEKT_FID(tablet.fid()));
      return err;
    }
    rangePasses = 0;
    // Checked before the merge, so a refused reply changes nothing in statp.
    if (CheckFeedStatReply(reply, key) != 0) {
      VEKT_TRACE(Client, Err,
                 "TopicFeedStatProcRPC failed for table %s, error = %s, fid %llu.%llu.%llu",
                 name.c_str(), STRERROR(EPROTO), VEKT_FID(tablet.fid()));
      return EPROTO;
    }
    // Only the first entry is taken. A reply without entries adds nothing, but can still send the
    // walk on through its next key.
    if (reply.feedinfos_size() > 0) Merge(reply.feedinfos(0), &minTs, &maxTs, statp);
    if (reply.has_nextkey()) {
      rowKey = reply.nextkey();
      continue;
    }
    // Reached only when a reply names no next key. That tablet gives the result its fid and
    // servers; a walk ended by a next key at or past endKey leaves them unset.
    tablet.fid().CopyTo(statp->mutable_fid());
    AddServers(client_.GetCidCache(), tablet.fid(), statp);
    break;
  }
  return 0;
}

// Asks one given tablet about all its partitions in a single call. There is no walk here to look
// the tablet up again, so ESTALE and ERANGE reach the caller like other errors, and the reply is
// handed over without CheckFeedStatReply.
int StreamService::RunnelStatFeedsOnTablet(Inode& table, const Fid& tabletFid,
                                           TopicFeedStatResponse* resp) {
  VEKT_TRACE(Client, Debug, "-- Enter RunnelStatFeedsOnTablet -- table %llu.%llu.%llu",
             VEKT_FID(tabletFid));
  TableState& state = client_.TableStateOf(table);
  const int err = client_.calls().Run(TopicFeedStatOp{.tablet = tabletFid,
                                                      .schemaVersion = state.schemaVersion(),
                                                      .startKey = nullptr,
                                                      .endKey = nullptr,
                                                      .isPriviligedOp = false,
                                                      .out = resp});
  if (err != 0) {
    VEKT_TRACE(Client, Err, "TopicFeedStat failed, error %s(%lld), tablet %llu.%llu.%llu",
               STRERROR(err), static_cast<long long>(err), VEKT_FID(tabletFid));
  } else {
    VEKT_TRACE(Client, Debug, "RunnelStatFeedsOnTablet: success");
  }
  VEKT_TRACE(Client, Debug, "-- Exit RunnelStatFeedsOnTablet -- table %llu.%llu.%llu",
             VEKT_FID(tabletFid));
  return err;
}

}  // namespace vekt::fs
