// Stream creation: a table made unlinked and pre-split by partition, its four families, its access
// expressions, and only then its name in the directory. Each step is one request as the creator.
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "client/vek_client.h"
#include "cluster/identity/api_user.h"
#include "proto/dbserver.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "proto/streamdesc.pb.h"
#include "stream/admin/runnel_admin.h"
#include "stream/admin/stream_aces.h"
#include "stream/admin/stream_desc.h"
#include "stream/client/stream_clusters.h"
#include "table/ops/table_admin_ops.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The families of a stream, in the order they are made, and the line a failure of each writes.
struct StreamFamily {
  const std::string& (RunnelInternalDefaults::*name)() const;
  bool messages;
  const char* failure;
};
const StreamFamily kFamilies[] = {
    {&RunnelInternalDefaults::cfmessages, true,
     "CreateStream: Failed to create the messages column family"},
    {&RunnelInternalDefaults::cftopicmeta, false,
     "CreateStream: Failed to create the topicmeta column family"},
    {&RunnelInternalDefaults::cfcursors, false,
     "CreateStream: Failed to create the cursors column family"},
    {&RunnelInternalDefaults::cffeedassigns, false,
     "CreateStream: Failed to create feedassigns column family"},
};

// The family record of one family: the messages family takes the descriptor's compression and ttl;
// the bookkeeping families hold uncompressed documents under their own names.
void PrepareFamily(const StreamFamily& family, const std::string& name,
                   const RunnelStreamDescriptor& desc, ColumnFamilyAttr* cf) {
  cf->Clear();
  if (family.messages) {
    FillStreamMessagesFamily(desc, cf->mutable_schfamily());
  } else {
    cf->set_jsonfamilypath(name);
    cf->mutable_schfamily()->set_compression(FCT_OFF);
  }
}

}  // namespace

int RunnelAdmin::CreateStream(StringRef streamPath, const RunnelStreamDescriptor* desc,
                              ApiCommonUserInfo* userInfo) {
  const std::string_view path = streamPath.view();
  const std::string pathText(path);
  const auto fail = [&](int err) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Could not create stream %s due to error %d",
               pathText.c_str(), err);
    return err;
  };
  if (userInfo != nullptr && VEKT_TRACE_ON(StreamsClient, Debug)) {
    const char* user = userInfo->getUserName();
    VEKT_TRACE(StreamsClient, Debug, "CreateStream: creating stream %s as user %s",
               pathText.c_str(), user != nullptr ? user : "(nil)");
  }

  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Invalid stream path");
    return fail(EINVAL);
  }
  // A full topic name joins stream and topic with ':'; only the stream's own name may not hold
  // one.
  if (path.find(':', slash) != std::string_view::npos) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Stream name cannot contain \":\" character");
    return fail(EINVAL);
  }
  const std::string name(path.substr(slash + 1));
  if (!IsValidStreamDesc(desc)) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Stream descriptor is invalid");
    return fail(EINVAL);
  }
  VekClient* vek = stream_clusters::LookupOrAddCluster(pathText.c_str());
  if (vek == nullptr) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Could not find vekclient for cluster");
    return fail(EINVAL);
  }

  // The cluster's client resolves paths within the cluster: a "/vekt/NAME" prefix, which chose
  // the client, is no directory of it.
  const size_t within = static_cast<size_t>(stream_clusters::GetIndexOfStreamPath(streamPath));
  const std::string_view clusterPath = path.substr(within);
  // Anything at the path, whatever it is, is in the way; any failure to find one lets creation on.
  Fid tableFid;
  if (vek->LookupFid(clusterPath, &tableFid, {.resolveLast = false}) == 0) return fail(EEXIST);
  tableFid = Fid();
  Fid parentFid;
  if (int err = vek->LookupFid(path.substr(within, slash - within), &parentFid); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Unable to lookup fid for parent path");
    return fail(err);
  }

  // One tablet per partition of a topic made with the default count, and one below them all.
  const int32_t numSplits = StreamSplitKeyCount(*desc);
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(numSplits));
  for (int32_t i = 0; i < numSplits; ++i) keys.push_back(StreamSplitKey(static_cast<uint32_t>(i)));
  const std::vector<std::string_view> splitKeys(keys.begin(), keys.end());

  TableAttr tableAttr;
  FillStreamTableAttr(*desc, &tableAttr);
  SetattrMsg sattr;
  sattr.set_mode(0755);

  if (userInfo != nullptr) {
    if (int err = apiCommonGetUserInfo(*vek, userInfo); err != 0) {
      const char* user = userInfo->getUserName();
      VEKT_TRACE(StreamsClient, Err, "CreateStream: Unable to get user info for user %s",
                 user != nullptr ? user : "(nil)");
      // Only a missing name gives a negative result.
      return fail(err > 0 ? err : EINVAL);
    }
    // A refused impersonation leaves the thread's earlier identity in place; creating the stream
    // as that identity would hand it to someone else.
    if (apiCommonSetThreadUser(*vek, userInfo) != 0) {
      VEKT_TRACE(StreamsClient, Err, "CreateStream: Unable to act as the caller");
      return fail(EACCES);
    }
  }
  // The creator's ids become the table's owner and the default of every permission.
  CredentialsMsg creds;
  if (int err = vek->AddCredentials(&creds, nullptr, &sattr); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Unable to get the credentials of the creator");
    return fail(err);
  }

  if (int err = vek->tableAdmin().CreatePreSplitOrphanTable(
          name.c_str(), parentFid, sattr, &tableAttr, nullptr, splitKeys, &tableFid, -1);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Failed to create table");
    return fail(err);
  }
  // From here on a failure leaves the table unlinked, reachable by its fid only.
  FidMsg table;
  tableFid.CopyTo(&table);
  const RunnelInternalDefaults& defaults = RunnelInternalDefaults::default_instance();
  ColumnFamilyAttr cf;
  for (const StreamFamily& family : kFamilies) {
    const std::string& cfname = (defaults.*family.name)();
    PrepareFamily(family, cfname, *desc, &cf);
    AddCfAces(cfname.c_str(), &cf, *desc, creds);
    if (int err =
            apiCommonCreateColumnFamily(vek->tableAdmin(), table, cfname.c_str(), cf, nullptr);
        err != 0) {
      VEKT_TRACE(StreamsClient, Err, "%s", family.failure);
      return fail(err);
    }
  }

  TableAces aces;
  AddTableAces(&aces, *desc, creds);
  uint64_t version = 0;
  if (int err = vek->tableAdmin().ModifyTableAttr(tableFid, nullptr, &aces, false, SPOP_NONE,
                                                  &version, nullptr, nullptr);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: failed to set table aces");
    return fail(err);
  }

  if (int err = vek->tableAdmin().DirConnectTable(parentFid, name.c_str(), tableFid); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "CreateStream: Failed to do a DirConnect");
    return fail(err);
  }
  VEKT_TRACE(StreamsClient, Debug, "CreateStream: Successfully created stream %s",
             pathText.c_str());
  return 0;
}

}  // namespace vekt::fs
