// Names a remote procedure.
#pragma once

#include <cstdint>

namespace vekt::fs {

inline constexpr uint16_t kFileServerProgram = 28;
inline constexpr uint16_t kTableProgram = 35;
inline constexpr uint16_t kStreamProgram = 37;
inline constexpr uint16_t kGatewayProgram = 38;
inline constexpr uint16_t kObjectIndexProgram = 39;

struct Proc {
  uint16_t progId = 0;
  uint16_t procId = 0;
  const char* name = "";  // For traces.
};

}  // namespace vekt::fs

// The file server's procedure of that name: VEKT_FS_PROC(UnlinkProc).
#define VEKT_FS_PROC(name) \
  (::vekt::fs::Proc{::vekt::fs::kFileServerProgram, ::vekt::fs::FSProg::name, #name})
