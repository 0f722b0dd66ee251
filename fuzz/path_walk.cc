// A path walk fed by a hostile file server. The walker asks, the input answers: each reply is
// either taken as it comes or made of one result per component, whose kinds (directory, file,
// symbolic link, volume link, bucket) and fids the input chooses, and a walk status. Readlinks and
// volume lookups are answered likewise. Whatever the answers, the walk ends within a bounded
// number of steps.

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

// clang-format off: the messages first, which the call headers use without including.
#include "proto/fileserver.pb.h"
// clang-format on

#include "cluster/client_core.h"
#include "cluster/client_options.h"
#include "file/inode/file_attr.h"
#include "file/path/file_caches.h"
#include "file/path/path_ops.h"
#include "file/path/path_walker.h"
#include "fuzz/fuzz.h"
#include "tests/support/sandbox/sandbox.h"

using namespace vekt::fs;

namespace {

constexpr int kMostSteps = 1000;
const Fid kRoot(2049, 16, 2);

ClientCore* g_core = nullptr;

int AnError(FuzzedDataProvider& in) {
  const int errors[] = {0, 0, 0, 0, ENOENT, ESTALE, ETIMEDOUT, ENOTDIR, EACCES, 20024};
  return in.PickValueInArray(errors);
}

Fid AFid(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return kRoot;
  return Fid(in.ConsumeIntegralInRange<uint32_t>(2049, 2052), in.ConsumeIntegralInRange(0, 40),
             in.ConsumeIntegralInRange(0, 3));
}

void MakeReply(FuzzedDataProvider& in, int components, PathWalkPlusResponse* reply) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    if (!reply->ParsePartialFromString(in.ConsumeBytesAsString(in.ConsumeIntegral<uint8_t>()))) {
      reply->Clear();
    }
    return;
  }
  reply->set_status(in.ConsumeIntegralInRange(0, 15) == 0 ? AnError(in) : 0);
  const int results = in.ConsumeBool() ? components : in.ConsumeIntegralInRange(0, components + 1);
  for (int i = 0; i < results; ++i) {
    PathWalkComponentResult* result = reply->add_presult();
    AFid(in).CopyTo(result->mutable_node());
    AttrMsg* attr = result->mutable_attr();
    const FileType types[] = {FTDirectory, FTDirectory, FTRegular, FTSymlink,
                              FTVolLink,   FTInval,     FTKvstore};
    attr->set_type(in.PickValueInArray(types));
    if (in.ConsumeIntegralInRange(0, 7) == 0) attr->set_subtype(FSTDirS3Bucket);
    attr->set_mode(in.ConsumeIntegral<uint16_t>());
    attr->set_size(in.ConsumeIntegral<uint16_t>());
    if (attr->type() == FTVolLink) attr->set_volname(in.ConsumeRandomLengthString(12));
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      result->mutable_snapmap()->set_snapcid(in.ConsumeIntegral<uint32_t>());
      result->mutable_snapmap()->set_rwcid(in.ConsumeIntegral<uint32_t>());
    }
  }
  const PathWalkStatus statuses[] = {
      WalkDone,           WalkAbortedAtSymlink, WalkAbortedAtVolLink, WalkAbortedAtContainer,
      WalkAbortedOnError, WalkAbortedAtS3Bucket};
  reply->set_pstatus(in.PickValueInArray(statuses));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  g_core = new ClientCore(ClientOptions{.clusterName = "fuzz.cluster"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FileCaches caches(*g_core);
  static CredentialsMsg creds = [] {
    CredentialsMsg made;
    made.set_uid(1000);
    made.add_gids(1000);
    return made;
  }();
  VekClntFileAttr fattr;
  std::string trail;
  LookupOptions options;
  options.userCreds = &creds;
  options.resolveLast = in.ConsumeBool();
  options.skipCache = in.ConsumeBool();
  options.abortAtS3Bucket = in.ConsumeBool();
  options.tryParentFid = in.ConsumeBool();
  if (in.ConsumeBool()) options.fattr = &fattr;
  if (in.ConsumeBool()) options.trailpath = &trail;
  if (in.ConsumeIntegralInRange(0, 3) == 0) options.startFid = AFid(in);
  const std::string path = in.ConsumeRandomLengthString(120);

  // Twice over the same caches, so that the second walk may start from what the first left.
  for (int walk = 0; walk < 2; ++walk) {
    using Step = PathWalker::Step;
    PathWalker walker(*g_core, caches, path, options);
    std::optional<PathWalkCall> call;
    int steps = 0;
    for (Step step = walker.Start(); step != Step::kDone; ++steps) {
      FUZZ_CHECK(steps < kMostSteps);
      switch (step) {
        case Step::kFindRoot:
          step = walker.OnRootFound(kRoot);
          break;
        case Step::kSend:
          if (!call) call.emplace(walker.Operation());
          walker.PrepareSend(*call);
          MakeReply(in, call->request.pathcomponents_size(), &call->reply);
          step = walker.OnReply(AnError(in));
          break;
        case Step::kReadlink: {
          const int err = AnError(in);
          step = walker.OnReadlink(err, in.ConsumeRandomLengthString(40));
          break;
        }
        case Step::kFindVolume: {
          const int err = AnError(in);
          const uint32_t cid = in.ConsumeIntegralInRange<uint32_t>(2049, 2052);
          step = walker.OnVolumeFound(err, cid, in.ConsumeBool());
          break;
        }
        case Step::kGetAttr:
          step = walker.OnGetAttr(AnError(in));
          break;
        default:
          FUZZ_CHECK(false);
      }
    }
  }
  return 0;
}
