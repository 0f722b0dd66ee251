// Names a remote procedure.
#pragma once

#include <cstdint>

#include "rpc/frame/program_ids.h"

namespace vekt::fs {

inline constexpr uint16_t kFileServerProgram = ProgramId::FileServer;
inline constexpr uint16_t kTableProgram = ProgramId::DBServer;
inline constexpr uint16_t kStreamProgram = ProgramId::RunnelServer;
inline constexpr uint16_t kGatewayProgram = ProgramId::FERRYGatewayServer;
inline constexpr uint16_t kObjectIndexProgram = ProgramId::ZSIServer;

inline constexpr uint16_t kUpdateAndGetProc = 8;  // Of the table program.

struct Proc {
  uint16_t progId = 0;
  uint16_t procId = 0;
  const char* name = "";  // For traces.
};

}  // namespace vekt::fs

// The file server's procedure of that name: VEKT_FS_PROC(UnlinkProc).
#define VEKT_FS_PROC(name) \
  (::vekt::fs::Proc{::vekt::fs::kFileServerProgram, ::vekt::fs::FSProg::name, #name})

// The table service's procedure of that name: VEKT_DB_PROC(GetProc).
#define VEKT_DB_PROC(name) \
  (::vekt::fs::Proc{::vekt::fs::kTableProgram, ::vekt::fs::DBProg::name, #name})

// The object-store index service's procedure of that name: VEKT_ZSI_PROC(ZSIPutProc).
#define VEKT_ZSI_PROC(name) \
  (::vekt::fs::Proc{::vekt::fs::kObjectIndexProgram, ::vekt::fs::ZSIProg::name, #name})
