// The clusters of a global namespace, kept as two files below the install directory: a cluster list
// that the registry switches to, and a trust store of their root certificates. Blocking; any
// thread.
#pragma once

#include <string>

#include "proto/zivu.pb.h"
#include "vekt/export.h"

namespace vekt::fs {

// An embedding program sets this to keep the library from writing either file.
extern VEKT_EXPORT bool g_ignoreClusterGroup;

// Rewrites both files. An NFS gateway takes a cluster's server ticket in place of its certificate.
// A file that cannot be written stays as it was.
void UpdateGlobalNsClusters(const google::protobuf::RepeatedPtrField<zivu::ClusterGroupConf>& group,
                            bool isNfs4Server);

void RemoveGlobalNsFiles();

// The nodes as a cluster line lists them, each followed by a space: as many whole addresses as fit
// in 1022 characters.
std::string GetZivuIpsString(const google::protobuf::RepeatedPtrField<ZIVUNodeIpPorts>& nodes);

}  // namespace vekt::fs
