// What a caller asks of a tier operation on one file, and everything it gets back.
#pragma once

#include <cstdint>
#include <string>

#include "proto/ferrygateway.pb.h"
#include "proto/zivu.pb.h"

namespace vekt::fs {

class Inode;

struct TierOpRequest {
  const char* name = nullptr;  // The file's path; opened by it when `inode` is null.
  Inode* inode = nullptr;      // Held by the caller, who keeps it.
  int iop = 0;                 // A zivu::FileTierOp.
  bool verbose = false;        // Prints the outcome on standard output or error.
  bool blocking = false;       // Waits for the end of the transfer.
  // The transfer asked about; `uniq` 0 names none.
  int64_t shaHigh = 0;
  int64_t shaLow = 0;
  int64_t uniq = 0;
};

// Everything the caller may hand on: the status, the gateway's reply and whether one came, the
// message for the user, the gateway's address and the operation as the gateway reported it.
struct TierOpResult {
  int status = zivu::FTOS_SUCCESS;  // A zivu::FileTierOpStatus.
  ferrygateway::FileTransferResponse resp;
  bool respValid = false;
  std::string retMsg;
  std::string gw;     // "[address]:port"
  int retOpcode = 0;  // A zivu::FileTierOp; written only when the gateway said.
};

}  // namespace vekt::fs
