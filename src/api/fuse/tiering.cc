// Tiering commands on a file by fid.
#include <cstring>

#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "tier/ops/tier_op_request.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// One command word as a caller spells it, paired with the operation sent for it.
struct TierCommand {
  const char* word;
  zivu::FileTierOp operation;
};
// Words are compared in full and with their case, so "Recall" matches nothing here and ends as
// EINVAL.
constexpr TierCommand kTierCommands[] = {{"offload", zivu::FILE_OFFLOAD},
                                         {"recall", zivu::FILE_RECALL},
                                         {"tierjobabort", zivu::FILE_ABORT},
                                         {"tierjobstatus", zivu::FILE_TIEROP_STATUS}};

// Neither verbose nor blocking: the gateway's answer to the request is the outcome. Returns its
// errno value.
int RunTierOperation(VekClient& client, const char* file, Inode& inode,
                     zivu::FileTierOp operation) {
  TierOpResult result;
  const int status = client.tierOps().TierOp(
      {.name = file, .inode = &inode, .iop = operation, .verbose = false, .blocking = false},
      &result);
  return ZivuTransferStatusToErrno(status);
}

}  // namespace

// Looks the word up in kTierCommands and sends the matching operation through RunTierOperation. A
// null fid or command is refused before a client is needed.
int tierop_ll(hdfsFS fs, FuseFid* fid, char* file, char* cmd) {
  const KeepErrno keep;
  if (fid == nullptr || cmd == nullptr) return VEKT_REFUSE_NUMBER("tierop_ll: NULL fid or command");
  return kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    InodeRef inode;
    // The open comes before the word is examined, so an open error wins even when the command is
    // unknown as well. A negative result is turned positive, so -5 comes back as 5.
    if (const int err = client->Open(FidOf(fid), &inode, /*failIfNotRegular=*/true); err != 0) {
      return err < 0 ? -err : err;
    }
    for (const TierCommand& command : kTierCommands) {
      if (std::strcmp(cmd, command.word) == 0) {
        return RunTierOperation(*client, file, *inode, command.operation);
      }
    }
    // The caller may pass no file name, and the trace must not format a null pointer.
    VEKT_TRACE(LibHdfsApiSupport, Err, "unsuported command %s for file %s", cmd,
               file != nullptr ? file : "(nil)");
    return EINVAL;
  });
}
