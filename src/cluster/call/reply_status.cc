/*
 * Finds the status inside a reply that is still raw bytes. The program number selects a table, the
 * procedure number selects a decoder in it, and that decoder parses the bytes as the procedure's
 * own message type. The server's status and the local errors EPROTO and EPROTONOSUPPORT come back
 * through the same int, so a caller cannot tell them apart by type. The tables are compile-time
 * constants, so lookups need no lock.
 */
#include "cluster/call/reply_status.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "proto/fileserver.pb.h"
#include "proto/policyserver.pb.h"
#include "proto/status_reply.pb.h"
#include "proto/zivu.pb.h"
#include "proto/zsistatus.pb.h"
#include "rpc/frame/program_ids.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Replies that this client declares as StatusOnlyResponse: only their status is read.
using StatusOnly = StatusOnlyResponse;

// Table service procedures.
constexpr uint16_t kTabletLookupProc = 21;
// Used twice: for its decoder in kDBServerStatus, and in IsFileServerUpdateOp as the one update of
// its program.
constexpr uint16_t kOLTRefreshStatsProc = 124;

// Ties a procedure number to the DecodeStatus instance for its reply type. A wrong pairing still
// compiles, as every instance has the same signature.
template <typename Reply>
constexpr StatusDecoder Entry(uint16_t procId) {
  return {procId, &DecodeStatus<Reply>};
}

// A procedure that is not listed yields EPROTONOSUPPORT even if its reply is sound, so a new raw
// request needs an entry here.
constexpr StatusDecoder kFileServerStatus[] = {
    Entry<GetattrResponse>(GetattrProc),
    Entry<GetFidMapResponse>(GetFidMapProc),
    Entry<ReaddirResponse>(ReaddirProc),
    Entry<MkdirResponse>(MkdirProc),
    Entry<UnlinkResponse>(UnlinkProc),
    Entry<RenameResponse>(RenameProc),
    Entry<KvstoreScanResponse>(KvstoreScanProc),
    Entry<ContainerStatResponse>(ContainerStatProc),
    Entry<ScanFileClustersResponse>(FileClusterScanProc),
    Entry<S3BucketRenameResponse>(S3BucketRenameProc),
    Entry<S3BucketDeleteFinishResponse>(S3BucketDeleteFinishProc),
    Entry<CreatorContainerMapResponse>(CreatorContainerMapProc),
    Entry<CreatorContainerRevMapResponse>(CreatorContainerRevMapProc),
};

constexpr StatusDecoder kDBServerStatus[] = {
    Entry<StatusOnly>(kTabletLookupProc),
    Entry<OLTRefreshStatsResponse>(kOLTRefreshStatsProc),
};

// StatusOnly entries read nothing but the status; the others are parsed as their full reply type.
constexpr StatusDecoder kZivuServerStatus[] = {
    Entry<zivu::ContainerAssignResponse>(zivu::ContainerAssignProc),
    Entry<zivu::ContainerLookupResponse>(zivu::ContainerLookupProc),
    Entry<StatusOnly>(zivu::VolumeUpdateProc),
    Entry<zivu::VolumeLookupResponse>(zivu::VolumeLookupProc),
    Entry<zivu::FileServerRegisterResponse>(zivu::FileServerRegisterProc),
    Entry<zivu::FileServerHeartbeatResponse>(zivu::FileServerHeartbeatProc),
    Entry<StatusOnly>(zivu::ZIVUConfigProc),
    Entry<StatusOnly>(zivu::TierLookupProc),
    Entry<StatusOnly>(zivu::MigrateVolumeToInlineECProc),
    Entry<StatusOnly>(zivu::CreateOchCopierProc),
    Entry<StatusOnly>(zivu::DeleteOchCopierProc),
    Entry<StatusOnly>(zivu::StartOchCopierProc),
    Entry<StatusOnly>(zivu::StopOchCopierProc),
    Entry<StatusOnly>(zivu::AddOchBucketsProc),
    Entry<StatusOnly>(zivu::DeleteOchBucketsProc),
    Entry<StatusOnly>(zivu::ListOchCopiersProc),
    Entry<StatusOnly>(zivu::OchHeartbeatProc),
    Entry<StatusOnly>(zivu::GetOchStatsProc),
    Entry<StatusOnly>(zivu::RegisterOchServerProc),
    Entry<StatusOnly>(zivu::MoveOchCopierProc),
    Entry<StatusOnly>(zivu::UpdateOchCopierProc),
};

// The object-store service's procedures: lookups, accounts, users, keys, policies, groups, roles
// and the migration of a bucket.
constexpr uint16_t kZivuS3Procedures[] = {3,   43,  44,  45,  61,  62,  63,  81,  82,  84,  85,
                                          101, 102, 103, 104, 105, 107, 121, 122, 123, 181, 182};

// Expands the list of numbers into a table of the same length at compile time: the first element,
// 3, becomes {3, &DecodeStatus<StatusOnlyResponse>}. Adding a number to the list is enough to
// extend it.
constexpr auto kZivuS3ServerStatus = [] {
  std::array<StatusDecoder, std::size(kZivuS3Procedures)> table{};
  for (size_t i = 0; i < table.size(); ++i) table[i] = Entry<StatusOnly>(kZivuS3Procedures[i]);
  return table;
}();

constexpr StatusDecoder kPolicyServerStatus[] = {
    Entry<GetCompositePolicyIdResponse>(GetCompositePolicyIdProc),
};

}  // namespace

// A linear search in which the first match wins, so a second entry for the same number would have
// no effect. An empty reply still goes to the decoder.
int DecodeStatusIn(std::span<const StatusDecoder> table, const char* program, uint16_t procId,
                   std::span<const uint8_t> reply) {
  for (const StatusDecoder& decoder : table) {
    if (decoder.procId == procId) return decoder.decode(reply);
  }
  VEKT_TRACE(Client, Err, "GetStatus: %s procId %d is not defined", program, procId);
  return EPROTONOSUPPORT;
}

int UnknownProgramStatus(uint16_t progId) {
  VEKT_TRACE(Client, Err, "GetStatus: progId %d is not defined", progId);
  return EPROTONOSUPPORT;
}

// The program must be settled first, because procedure numbers have a meaning only within their
// program: 124 is looked up in kDBServerStatus for DBServer and in kFileServerStatus for
// FileServer.
int FileServerReplyStatus(uint16_t progId, uint16_t procId, std::span<const uint8_t> reply) {
  switch (progId) {
    case ProgramId::FileServer:
      return DecodeStatusIn(kFileServerStatus, "FileServer", procId, reply);
    case ProgramId::DBServer:
      return DecodeStatusIn(kDBServerStatus, "DBServer", procId, reply);
    default:
      return UnknownProgramStatus(progId);
  }
}

// Kept apart from the decoder tables: a procedure added to one of those counts as no update until
// it is named here too. Unknown programs give false without a trace.
bool IsFileServerUpdateOp(uint16_t progId, uint16_t procId) {
  static constexpr uint16_t kFileServerUpdates[] = {
      MkdirProc,  S3BucketRenameProc,      S3BucketDeleteFinishProc,
      RenameProc, CreatorContainerMapProc, CreatorContainerRevMapProc};
  if (progId == ProgramId::FileServer) return std::ranges::count(kFileServerUpdates, procId) > 0;
  return progId == ProgramId::DBServer && procId == kOLTRefreshStatsProc;
}

// The counterpart of FileServerReplyStatus for the other three programs. The two sets do not
// overlap, so a FileServer reply passed here ends in UnknownProgramStatus.
int ZivuReplyStatus(uint16_t progId, uint16_t procId, std::span<const uint8_t> reply) {
  switch (progId) {
    case ProgramId::ZIVUServer:
      return DecodeStatusIn(kZivuServerStatus, "ZivuServer", procId, reply);
    case ProgramId::ZivuS3Server:
      return DecodeStatusIn(kZivuS3ServerStatus, "ZivuS3Server", procId, reply);
    case ProgramId::PolicyServer:
      return DecodeStatusIn(kPolicyServerStatus, "PolicyServer", procId, reply);
    default:
      return UnknownProgramStatus(progId);
  }
}

}  // namespace vekt::fs
