// The external NFS servers that a gateway refers its clients to, and what is known of their
// exports.
#pragma once

#include <string>

#include "proto/zivu.pb.h"

namespace vekt::fs {

// Hands the list to the daemon's callbacks and to the referral monitor, if both callbacks are set.
void UpdateReferrals(const google::protobuf::RepeatedPtrField<zivu::ExternalNfsServer>& servers);

// Moves what the referral monitor last wrote to `path` into the heartbeat, and removes the file.
// The path is predictable, so only a regular file of this user or root is believed.
void TakeExportsInfo(const std::string& path, zivu::FileServerHeartbeatRequest* heartbeat);

}  // namespace vekt::fs
