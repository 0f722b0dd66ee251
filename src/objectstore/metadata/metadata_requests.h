// Every request that object-store administration sends to the ZIVU nodes, and the one way it is
// sent. Blocking; any thread but a dispatch or RPC thread.
#pragma once

#include <cerrno>
#include <cstdint>

#include "cluster/zivu/zivu_client.h"
#include "proto/zivuobjectstore.pb.h"
#include "proto/zivus3server.pb.h"
#include "rpc/frame/program_ids.h"

namespace vekt::fs {

// What the sender makes of a reply's ENOENT. Passing: the cluster is catching up, send again.
// Final: the object is missing, which the caller reads from the reply (the sender takes it as 0).
enum class EnoentIs : bool { kPassing, kFinal };

// One kind of request: where it goes and how its status reads.
struct MetadataCall {
  uint16_t program;
  uint16_t procedure;
  bool needsMaster;
  EnoentIs enoent;
};

// A bucket that is not there stays so: resent, a removal whose answer was lost would find it
// missing for ever.
inline constexpr MetadataCall kRemoveBucketCall{ProgramId::ZivuS3Server, S3RemoveBucketProc, false,
                                                EnoentIs::kFinal};
inline constexpr MetadataCall kLookupBucketCall{ProgramId::ZivuS3Server, S3LookupBucketProc, false,
                                                EnoentIs::kFinal};
inline constexpr MetadataCall kAccountCreateInitCall{
    ProgramId::ZivuS3Server, S3AccountCreateInitProc, false, EnoentIs::kFinal};
inline constexpr MetadataCall kAccountCreateConfirmCall{
    ProgramId::ZivuS3Server, S3AccountCreateConfirmProc, false, EnoentIs::kPassing};
inline constexpr MetadataCall kAccountRemoveInitCall{
    ProgramId::ZivuS3Server, S3AccountRemoveInitProc, true, EnoentIs::kFinal};
inline constexpr MetadataCall kAccountRemoveConfirmCall{
    ProgramId::ZivuS3Server, S3AccountRemoveConfirmProc, true, EnoentIs::kFinal};
inline constexpr MetadataCall kVolumeLookupCall{ProgramId::ZIVUServer, zivu::VolumeLookupProc, true,
                                                EnoentIs::kFinal};
// The master knows every tier: one it does not know stays unknown, and would be asked for ever.
inline constexpr MetadataCall kTierLookupCall{ProgramId::ZIVUServer, zivu::TierLookupProc, true,
                                              EnoentIs::kFinal};
inline constexpr MetadataCall kBucketLocationCall{
    ProgramId::ZIVUServer, zivu::GetBucketCreateLocationProc, false, EnoentIs::kFinal};
// The account was found by the removal's start; missing from the master's list, it was removed
// since, by another removal, and stays so.
inline constexpr MetadataCall kAccountVolumesCall{
    ProgramId::ZIVUServer, zivu::AeLookupVolumeListProc, true, EnoentIs::kFinal};

// The status that the sender judges a reply by.
template <EnoentIs kEnoent, typename Reply>
int ExtractedStatus(const Reply& reply) {
  const int status = reply.status();
  return kEnoent == EnoentIs::kFinal && status == ENOENT ? 0 : status;
}

// Sends `request` with the retries and failover of the ZIVU sender. 0 once a reply arrived whose
// status is final, which the caller then reads from `reply`; else the sender's error. `binding`,
// if given, starts null and follows the node that answered, for a later request of one exchange.
template <typename Reply>
[[nodiscard]] int SendMetadataRequest(ZivuClient& zivu, const MetadataCall& call,
                                      const google::protobuf::MessageLite& request, Reply* reply,
                                      RpcBinding** binding = nullptr) {
  ZivuClient::StatusReader status =
      call.enoent == EnoentIs::kFinal
          ? ZivuClient::StatusReader([reply] { return ExtractedStatus<EnoentIs::kFinal>(*reply); })
          : ZivuClient::StatusReader(
                [reply] { return ExtractedStatus<EnoentIs::kPassing>(*reply); });
  return zivu.SendReqToZIVUWithErrorHandling(call.program, call.procedure, request, reply,
                                             call.needsMaster, status, binding);
}

}  // namespace vekt::fs
