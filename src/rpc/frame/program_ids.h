// The numbers that name a program and a procedure in a frame header.
#pragma once

#include <cstdint>

namespace vekt::fs {

// The numbers of the wire enumeration `VektProgramId`, for code that needs no messages.
namespace ProgramId {
inline constexpr uint16_t FileServer = 28;
inline constexpr uint16_t StoragePoolServer = 29;
inline constexpr uint16_t ReplicationServer = 30;
inline constexpr uint16_t NFSServerMgmt = 31;
inline constexpr uint16_t VirtualIPMonitor = 32;
inline constexpr uint16_t DBServer = 35;
inline constexpr uint16_t DBReplicatorServer = 36;
inline constexpr uint16_t RunnelServer = 37;
inline constexpr uint16_t FERRYGatewayServer = 38;
inline constexpr uint16_t ZSIServer = 39;
inline constexpr uint16_t S3ServerMonitor = 40;
inline constexpr uint16_t InsightServer = 41;
inline constexpr uint16_t ZIVUServer = 2345;
inline constexpr uint16_t ZIVUVolumeServer = 2346;
inline constexpr uint16_t RpcAdminServer = 3001;
inline constexpr uint16_t SecureServer = 4001;
inline constexpr uint16_t KafkaServer = 4002;
inline constexpr uint16_t PolicyServer = 5001;
inline constexpr uint16_t ZivuS3Server = 6001;
}  // namespace ProgramId

// Names no program. A reply from it is a rejection, and its procedure number is the reason.
inline constexpr uint16_t ReservedProgramId = 1;

enum RejectReason : uint16_t {
  kRejectRefused = 2,      // The call ends with ENOSYS.
  kRejectAuthnFailed = 3,  // These two travel in the clear and close the caller's whole binding.
  kRejectAuthnRetry = 4,
};

// Added to a procedure number, exempts the call from the time-out. It is not sent.
inline constexpr uint16_t kNoTimeoutProcBit = 0x8000;

constexpr uint32_t ProgramProc(uint16_t program, uint16_t procedure) {
  return uint32_t{program} << 16 | procedure;
}
constexpr uint16_t ProgramOf(uint32_t programProc) { return programProc >> 16; }
constexpr uint16_t ProcedureOf(uint32_t programProc) { return programProc & 0xffff; }

// The file servers' heartbeat, which would drown every other call in a trace.
constexpr bool traceIsHeartBeat(int program, int procedure) {
  return program == ProgramId::ZIVUServer && procedure == 33;
}

}  // namespace vekt::fs
