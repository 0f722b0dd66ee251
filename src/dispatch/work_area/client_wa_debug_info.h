#pragma once

#include "base/intrusive_list.h"
#include "vekt/export.h"

// A process-wide registry of tagged work areas, for programs that link the library and for a
// debugger to walk. Thread-safe.
namespace vekt::fs {

enum ClientWAType {
  GETFILESYS = 1,
  OPEN = 2,
  READ = 3,
  WRITE = 4,
  FILESTAT = 5,
  CLOSE = 6,
  OPENFID = 7,
  CREATEFID = 8,
  SYNCCONFIRM = 9,
  DELETEFID = 10,
  CREATEBUCKET = 11,
  REMOVEBUCKET = 12,
  CONTAINERASSIGN = 13,
  ZIVUSENDRPC = 14,
};

// In the registry from Init until its destruction. It does not own the work area.
struct VEKT_EXPORT ClientWADebugInfo {
  ClientWADebugInfo() = default;
  ClientWADebugInfo(const ClientWADebugInfo&) = delete;
  ClientWADebugInfo& operator=(const ClientWADebugInfo&) = delete;
  ~ClientWADebugInfo();

  void Init(ClientWAType type, void* wa);

  ClientWAType waType{};
  void* clWA = nullptr;
  ListLink<ClientWADebugInfo> link;
};

// Waits for changes of the registry that are under way. It reports nothing.
VEKT_EXPORT void FetchClientWAInfo(ClientWAType type);

}  // namespace vekt::fs
