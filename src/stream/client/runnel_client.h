// The base of every streams client: the producer, the consumer and the administration client. It
// holds a private copy of the configuration, the caller's identity, a row-key encoder and a cache
// of the streams it has open, so that the many operations on one stream share one open table.
//
// The cache maps a stream's normalized name to its handle and the stream table's fid to that name,
// for the fetcher, which finds tables by fid in its replies. Both are guarded by the client's
// stream lock, which may be held while the process-wide cluster table is consulted, never the
// reverse.
//
// Any number of threads may open and close streams at once; CloseClient runs once, after every
// other use of the client has ended. Handles that callers still hold outlive it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/string_ref.h"
#include "cluster/fid.h"
#include "cluster/identity/thread_user.h"
#include "format/stream/keys.h"
#include "stream/client/runnel_magic.h"

struct JNIEnv_;
class _jobject;

namespace vekt::fs {

enum RunnelTimestampType : int;
class CredentialsMsg;
class FidMsg;
class JoinGroupRequest;
class JoinGroupResponse;
class RpcBinding;
class SubscriptionRequest;
class SubscriptionResponse;
class SubscriptionUpdateAck;
class RunnelConfig;
class RunnelStreamInfo;
class RunnelTopicFeed;
class VekClient;

class RunnelClient : public RunnelMagic {
 public:
  // Always constructed; `*errOut` says whether the default cluster is open (its errno, or -1) and
  // the identity was taken. With credentials they decide the identity, even beside a Java user.
  RunnelClient(const RunnelConfig* config, int* errOut, int32_t magic, JNIEnv_* env = nullptr,
               _jobject* userInfo = nullptr, const CredentialsMsg* userCreds = nullptr);
  ~RunnelClient() override;
  RunnelClient(const RunnelClient&) = delete;
  RunnelClient& operator=(const RunnelClient&) = delete;

  // Whether topic rows are read and written as a change log's; false but for a producer that says
  // so.
  virtual bool isChangelog() const { return false; }

  // The highest sequence of a partition whose messages this client buffers, as a consumer knows
  // it, for an offset query that found no message at or after its time. 0, or ENOENT for a
  // partition it holds no buffer for, as every client but a consumer.
  virtual int FindLastSeqNumOfHeldFeed(RunnelTopicFeed& feed, int64_t* lastSeq);

  const RunnelConfig& config() const { return *config_; }
  RunnelKeyFormat& keyFormat() { return keyFormat_; }
  const CredentialsMsg* GetUserCreds() const { return userCreds_.get(); }
  _jobject* GetUserInfo() const { return userInfo_; }
  // Whom this client's requests act for on any thread: the given credentials, or the Java user
  // resolved at construction; none leaves each thread its own.
  const CapturedUser& ClientUser() const { return user_; }

  // Opens a stream by path, sharing the cached handle of its normalized name; with `canCache` a
  // newly opened stream joins the cache. The caller holds one reference on success and gives it
  // back with CloseStream. Every failure is EINVAL.
  [[nodiscard]] int OpenStream(StringRef streamName, bool canCache, RunnelStreamInfo** streamInfop);
  [[nodiscard]] int OpenStreamAndCache(StringRef streamName, RunnelStreamInfo** streamInfop) {
    return OpenStream(streamName, true, streamInfop);
  }
  // Gives back one reference. `err` is the last error the caller saw with the stream: ESTALE of
  // either sign first drops this handle from the cache, so that the next open reopens the table.
  void CloseStream(RunnelStreamInfo* sinfo, int err);

  // Opens the stream, checks that its table is a stream and reads its defaults; each output may be
  // null. The handle is returned in `*sinfop` also when a later step fails: the caller closes it
  // whenever it is set.
  [[nodiscard]] int GetStreamInodeAndDefaults(StringRef streamName, bool canCache,
                                              RunnelStreamInfo** sinfop,
                                              int* topicMetaFamilyIdp = nullptr,
                                              bool* autoCreateTopicsp = nullptr,
                                              int* defaultFeedsPerTopicsp = nullptr,
                                              RunnelTimestampType* defaultTimestampType = nullptr,
                                              bool* compactp = nullptr);

  // The name of the cached stream whose table has `fid`, or null. The caller holds the stream lock
  // for the lookup and for as long as it uses the name.
  const StringRef* LookupFidUnlocked(const Fid& fid) const;
  void LockOpenStream() { openStreamMutex_.lock(); }
  void UnlockOpenStream() { openStreamMutex_.unlock(); }

  // For the Java native that reads a tablet's statistics: the identity of the Java user towards
  // the cluster of `streamName`, into `*user`, for the native to run its next call under a
  // `ScopedUser`. The calling thread's own user is not touched, so that no Java user outlives the
  // call on a thread that serves other callers. EINVAL when the path names no reachable cluster;
  // 0 and `*user` unchanged without `env`.
  [[nodiscard]] static int SetThreadUserInfo(JNIEnv_* env, _jobject* userInfo, StringRef streamName,
                                             CapturedUser* user);

  // The consumers' requests to a stream's meta server, the master of the container of its first
  // tablet, each on the stream opened for it and released with its last error. They act as this
  // client's user when it has one.
  //
  // The binding of the meta server's live master, which belongs to the container cache; EAGAIN
  // when it is down.
  [[nodiscard]] int FindMetaServerBinding(StringRef streamName, RpcBinding** binding);
  // The fid of the stream's first tablet.
  [[nodiscard]] int GetMetaServerTablet(StringRef streamName, FidMsg* fid);
  [[nodiscard]] int RunnelSubscriptionRequest(StringRef streamName, SubscriptionRequest* req,
                                              SubscriptionResponse* resp);
  [[nodiscard]] int RunnelSubscriptionAck(StringRef streamName, SubscriptionUpdateAck* req);
  // A join on the configured consumer default stream. The outcome is the reply's join status,
  // which a failed call sets from its error.
  void RunnelJoinGroupRequest(JoinGroupRequest* req, JoinGroupResponse* resp);

  // Drops the cache's references and the identity. Handles still held by callers stay usable until
  // their CloseStream. The process-wide clusters stay. Runs at destruction if no one called it.
  void CloseClient(JNIEnv_* env);

 protected:
  // For a subclass that completes its settings while it is constructed, before any thread reads
  // them.
  RunnelConfig& mutableConfig() { return *config_; }

 private:
  RunnelKeyFormat keyFormat_;
  std::unique_ptr<RunnelConfig> config_;
  std::mutex openStreamMutex_;
  // Keys are views of the handles' own names. Both maps under openStreamMutex_; null once closed.
  std::unique_ptr<std::unordered_map<std::string_view, RunnelStreamInfo*>> openStreams_;
  std::unique_ptr<std::unordered_map<Fid, const StringRef*>> openFids_;
  _jobject* userInfo_ = nullptr;  // a global reference
  std::unique_ptr<CredentialsMsg> userCreds_;
  CapturedUser user_;
};

// Makes the calling thread act as `client`'s user until the end of the scope, when the client has
// one and `act` holds; otherwise the thread keeps its own user.
class [[nodiscard]] ClientUserScope {
 public:
  explicit ClientUserScope(const RunnelClient& client, bool act = true) {
    if (act && client.ClientUser().has_value()) user_.emplace(client.ClientUser());
  }

 private:
  std::optional<ScopedUser> user_;
};

// How the Java edge turns a Java user object into a user of `client`, installed at its start-up.
// Without it, a client given only a Java user reports ENOSYS.
using JavaUserResolver = int (*)(JNIEnv_* env, VekClient* client, _jobject* userInfo,
                                 UserInfo* user);
void SetJavaUserResolver(JavaUserResolver resolver);

}  // namespace vekt::fs
