/*
 * Opens streams by name and shares their handles through a reference-counted cache. OpenStream
 * hands out a handle with one reference for the caller, who gives it back through CloseStream
 * along with the error of the work done; a stale error also evicts the handle. openStreams_ finds
 * handles by normalized name and openFids_ finds that name by file id; openStreamMutex_ guards
 * both, and the names live inside the handles. The client also keeps the user its requests act
 * for. CloseClient takes both maps away, after which streams still open, but uncached.
 */
#include "stream/client/runnel_client.h"

#include <jni.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "client/vek_client.h"
#include "file/inode/inode.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelcommon.pb.h"
#include "proto/runnelserver.pb.h"
#include "proto/security.pb.h"
#include "stream/client/stream_clusters.h"
#include "stream/client/stream_info.h"
#include "stream/config/runnel_config.h"
#include "table/admin/table_admin.h"
#include "table/admin/table_open.h"
#include "table/admin/table_schema.h"
#include "table/tablet/table_state.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Null until a resolver is set, which callers turn into ENOSYS. The release store pairs with the
// acquire loads, so a reader also sees what was written before the pointer was set.
std::atomic<JavaUserResolver> javaUserResolver{nullptr};

bool IsStale(int err) { return err == ESTALE || err == -ESTALE; }

}  // namespace

void SetJavaUserResolver(JavaUserResolver resolver) {
  javaUserResolver.store(resolver, std::memory_order_release);
}

// Failures come back through `errOut`, and the object exists all the same, so the caller must test
// it. Given credentials win over userInfo; the resolver is asked only without them.
RunnelClient::RunnelClient(const RunnelConfig* config, int* errOut, int32_t magic, JNIEnv_* env,
                           _jobject* userInfo, const CredentialsMsg* userCreds)
    : RunnelMagic(magic),
      config_(config != nullptr ? std::make_unique<RunnelConfig>(*config)
                                : std::make_unique<RunnelConfig>()),
      openStreams_(std::make_unique<std::unordered_map<std::string_view, RunnelStreamInfo*>>()),
      openFids_(std::make_unique<std::unordered_map<Fid, const StringRef*>>()) {
  *errOut = stream_clusters::SetClientOptions(env, config_->rpcTimeoutMs(), config_->hardMount());
  if (*errOut != 0) return;

  // A JNI local reference ends with the native call that passed it in, so keeping the object takes
  // a global one.
  if (env != nullptr && userInfo != nullptr) userInfo_ = env->NewGlobalRef(userInfo);
  if (userCreds != nullptr) {
    // The client's requests act for these credentials inside a scoped user wherever they run; the
    // constructing thread's own user is left as it was.
    userCreds_ = std::make_unique<CredentialsMsg>(*userCreds);
    user_ = UserInfo::From(*userCreds_);
    VEKT_TRACE(StreamsClient, Debug, "RunnelClient: usrCreds uid(%u)", userCreds_->uid());
  } else if (userInfo_ != nullptr) {
    const JavaUserResolver resolve = javaUserResolver.load(std::memory_order_acquire);
    UserInfo user;
    *errOut = resolve != nullptr
                  ? resolve(env, stream_clusters::GetDefaultVekClient(), userInfo_, &user)
                  : ENOSYS;
    if (*errOut == 0) {
      VEKT_TRACE(StreamsClient, Debug, "RunnelClient: usrInfo uname(%s) uid(%u)",
                 user.name.value_or("").c_str(), user.uid);
      user_ = std::move(user);
    }
  }
}

// A subclass closes the client on its own path; one that did not still gives its streams back.
RunnelClient::~RunnelClient() {
  if (openStreams_ != nullptr) CloseClient(nullptr);
}

int RunnelClient::FindLastSeqNumOfHeldFeed(RunnelTopicFeed& /*feed*/, int64_t* /*lastSeq*/) {
  return ENOENT;
}

// Looks in the cache, opens the table without the lock on a miss, then looks again before
// inserting. On success the caller owns one reference; on failure `streamInfop` is null and the
// error is EINVAL, whatever went wrong.
int RunnelClient::OpenStream(StringRef streamName, bool canCache, RunnelStreamInfo** streamInfop) {
  *streamInfop = nullptr;
  if (streamName.empty()) return EINVAL;
  StringRef normalized;
  (void)stream_clusters::GetNormalizedStreamName(streamName, &normalized);

  // A cached stream costs one lookup and one increment; nothing is allocated.
  std::unique_lock lock(openStreamMutex_);
  if (openStreams_ != nullptr) {
    if (auto hit = openStreams_->find(normalized.view()); hit != openStreams_->end()) {
      // Counted under the lock: while the entry is in the map the cache still holds its reference,
      // so the handle cannot be deleted between the lookup and this line.
      hit->second->IncRefCount();
      *streamInfop = hit->second;
      return 0;
    }
  }
  const std::string path(streamName.view());
  VekClient* client = stream_clusters::LookupOrAddCluster(path.c_str());
  lock.unlock();
  if (client == nullptr) return EINVAL;

  const char* within = path.c_str() + stream_clusters::GetIndexOfStreamPath(streamName);
  VEKT_TRACE(StreamsClient, Info, "Opening stream with path %s, vekclient (%p)", within,
             static_cast<void*>(client));
  int openErr = 0;
  InodeRef table = client->tableOpener().OpenTable(within, nullptr, &openErr);
  if (!table) {
    VEKT_TRACE(StreamsClient, Err, "%s does not exist", path.c_str());
    return EINVAL;
  }
  if (!client->TableStateOf(*table).isRunnel()) {
    VEKT_TRACE(StreamsClient, Err, "%s is not a stream, cannot open", path.c_str());
    RunnelStreamInfo::CloseTable(client, std::move(table));
    return EINVAL;
  }

  lock.lock();
  if (!canCache || openStreams_ == nullptr) {
    auto* handle = new RunnelStreamInfo(normalized, std::move(table), client);
    handle->IncRefCount();
    *streamInfop = handle;
    return 0;
  }
  // The lock was free during the open, so two threads can both miss and both open. The first to
  // get here inserts; the second finds that handle, takes a reference and closes its own table.
  if (auto hit = openStreams_->find(normalized.view()); hit != openStreams_->end()) {
    VEKT_TRACE(StreamsClient, Info, "Another thread opened %s, deleting the new one", path.c_str());
    RunnelStreamInfo* cached = hit->second;
    cached->IncRefCount();
    lock.unlock();
    // Closing flushes and may wait; the lock is not held across it.
    RunnelStreamInfo::CloseTable(client, std::move(table));
    *streamInfop = cached;
    return 0;
  }
  // Read before the move below empties `table`.
  const Fid fid = table->primaryFid();
  auto* handle = new RunnelStreamInfo(normalized, std::move(table), client);
  // The key views the name inside the handle, not the caller's buffer, so it stays valid as long
  // as the handle does.
  openStreams_->emplace(handle->streamName().view(), handle);
  handle->IncRefCount();  // the cache's
  // A table already cached under another name keeps that name's entry.
  openFids_->try_emplace(fid, &handle->streamName());
  handle->IncRefCount();  // the caller's
  *streamInfop = handle;
  return 0;
}

// Pass the error of the last work on the stream. A cached handle with one caller has 2 references:
// after err 0 it drops to 1 and stays cached, after ESTALE the cache's goes too and the handle is
// deleted.
void RunnelClient::CloseStream(RunnelStreamInfo* sinfo, int err) {
  if (sinfo == nullptr) return;
  if (IsStale(err)) {
    std::lock_guard lock(openStreamMutex_);
    if (openStreams_ != nullptr) {
      auto cached = openStreams_->find(sinfo->streamName().view());
      // The name may belong to another handle, when this one was evicted earlier or was not cached
      // at all; that other one's reference must not be dropped.
      if (cached != openStreams_->end() && cached->second == sinfo) {
        openStreams_->erase(cached);
        // The cache's reference; the caller's keeps the handle alive below.
        sinfo->DecRefCount();
        // Only this handle's own entry: the same table cached under another name keeps its own.
        auto fid = openFids_->find(sinfo->inode()->primaryFid());
        if (fid != openFids_->end() && fid->second == &sinfo->streamName()) openFids_->erase(fid);
      }
    }
  }
  if (sinfo->DecRefCount() == 0) delete sinfo;
}

// Takes no lock, so the caller must hold openStreamMutex_. The pointer leads into a cached handle
// and is good only while that handle lives.
const StringRef* RunnelClient::LookupFidUnlocked(const Fid& fid) const {
  if (openFids_ == nullptr) return nullptr;
  auto found = openFids_->find(fid);
  return found != openFids_->end() ? found->second : nullptr;
}

// `sinfop` is set right after the open, so on a later error the caller still owns the handle and
// must close it. The other out parameters may be null and are written only when every check has
// passed.
int RunnelClient::GetStreamInodeAndDefaults(StringRef streamName, bool canCache,
                                            RunnelStreamInfo** sinfop, int* topicMetaFamilyIdp,
                                            bool* autoCreateTopicsp, int* defaultFeedsPerTopicsp,
                                            RunnelTimestampType* defaultTimestampType,
                                            bool* compactp) {
  *sinfop = nullptr;
  RunnelStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(streamName, canCache, &sinfo); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "OpenStream for stream %s failed with err %d",
               Printable(streamName), err);
    return err;
  }
  *sinfop = sinfo;
  VekClient& client = *sinfo->vekClient();
  Inode& table = *sinfo->inode();

  GetTableSchemaResponse schema;
  if (int err = client.tableAdmin().GetTableAttr(table.primaryFid(), false, false, &schema);
      err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetTableAttr() for inode %s failed %d", table.name().c_str(),
               err);
    return err;
  }
  if (!schema.has_attr() || !schema.attr().isrunneltable()) {
    VEKT_TRACE(StreamsClient, Err, "File %s is not a runnel table", table.name().c_str());
    return EINVAL;
  }
  const std::string& family = RunnelInternalDefaults::default_instance().cftopicmeta();
  int32_t familyId = 0;
  if (int err = client.SchemaOf(table).GetFamilyId(family.c_str(), &familyId); err != 0) {
    VEKT_TRACE(StreamsClient, Err, "GetFamilyId() for stream %s family %s failed with err %d",
               table.name().c_str(), family.c_str(), err);
    return err;
  }
  const RunnelTableAttr& attr = schema.attr().runnelattr();
  if (autoCreateTopicsp != nullptr) *autoCreateTopicsp = attr.autocreatetopics();
  if (defaultFeedsPerTopicsp != nullptr) *defaultFeedsPerTopicsp = attr.defaultnumfeedspertopic();
  if (topicMetaFamilyIdp != nullptr) *topicMetaFamilyIdp = familyId;
  if (defaultTimestampType != nullptr) *defaultTimestampType = attr.defaulttimestamptype();
  if (compactp != nullptr) {
    *compactp = attr.compactionconfig() == CompactionEnable ||
                attr.compactionconfig() == CompactionForceEnable;
  }
  return 0;
}

// Hands the resolved user back in `user`. The cluster is looked up first, so a path without one
// fails even when there is no env; a null env then returns 0 with `user` untouched.
int RunnelClient::SetThreadUserInfo(JNIEnv_* env, _jobject* userInfo, StringRef streamName,
                                    CapturedUser* user) {
  const std::string path(streamName.view());
  VekClient* client = stream_clusters::LookupOrAddCluster(path.c_str());
  if (client == nullptr) return EINVAL;
  if (env == nullptr) return 0;
  const JavaUserResolver resolve = javaUserResolver.load(std::memory_order_acquire);
  if (resolve == nullptr) return ENOSYS;
  UserInfo resolved;
  if (int err = resolve(env, client, userInfo, &resolved); err != 0) return err;
  *user = std::move(resolved);
  return 0;
}

// A second call finds everything null and does nothing. Handles that callers still hold survive on
// their own references, and CloseStream deletes them later.
void RunnelClient::CloseClient(JNIEnv_* env) {
  std::unique_ptr<std::unordered_map<std::string_view, RunnelStreamInfo*>> streams;
  {
    std::lock_guard lock(openStreamMutex_);
    // The move leaves openStreams_ null, the sign of a closed client that OpenStream and
    // CloseStream test. openFids_ goes under the same lock, so the two maps are present or absent
    // together.
    streams = std::move(openStreams_);
    openFids_.reset();
  }
  // Out of the lock, since closing a table flushes it.
  if (streams != nullptr) {
    for (auto& [name, handle] : *streams) {
      if (handle->DecRefCount() == 0) delete handle;
    }
  }
  if (env != nullptr && userInfo_ != nullptr) env->DeleteGlobalRef(userInfo_);
  userInfo_ = nullptr;
  userCreds_.reset();
  user_.reset();
}

}  // namespace vekt::fs
