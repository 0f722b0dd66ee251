// Tiering commands on a file by fid.
#include <cstring>

#include "api/fuse/support.h"
#include "client/vek_client.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// The tier operations that a command word selects, by the number the tiering gateway knows.
enum class TierOperation { kOffload = 0, kRecall = 1, kAbortJob = 3, kJobStatus = 4 };

struct TierCommand {
  const char* word;
  TierOperation operation;
};
constexpr TierCommand kTierCommands[] = {{"offload", TierOperation::kOffload},
                                         {"recall", TierOperation::kRecall},
                                         {"tierjobabort", TierOperation::kAbortJob},
                                         {"tierjobstatus", TierOperation::kJobStatus}};

// This client has no path to a tiering gateway yet: every operation fails as a gateway that
// cannot be reached does. Returns the errno value of the outcome.
int RunTierOperation(VekClient& /*client*/, const char* /*file*/, Inode& /*inode*/,
                     TierOperation /*operation*/) {
  return EIO;
}

}  // namespace

int tierop_ll(hdfsFS fs, FuseFid* fid, char* file, char* cmd) {
  const KeepErrno keep;
  if (fid == nullptr || cmd == nullptr) return VEKT_REFUSE_NUMBER("tierop_ll: NULL fid or command");
  return kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    InodeRef inode;
    if (const int err = client->Open(FidOf(fid), &inode, /*failIfNotRegular=*/true); err != 0) {
      return err < 0 ? -err : err;
    }
    for (const TierCommand& command : kTierCommands) {
      if (std::strcmp(cmd, command.word) == 0) {
        return RunTierOperation(*client, file, *inode, command.operation);
      }
    }
    VEKT_TRACE(LibHdfsApiSupport, Err, "unsuported command %s for file %s", cmd,
               file != nullptr ? file : "(nil)");
    return EINVAL;
  });
}
