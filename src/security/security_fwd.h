#pragma once

// The names of "proto/security.pb.h" that this folder's headers mention.

namespace vekt::fs {

class CredentialsMsg;
class ImpersonationMsg;
class Key;
class Ticket;
class TicketAndKey;
enum ServerKeyType : int;

// Keys and tickets are kept by key type; `ServerKeyTypeMax` is a valid wire value but has no slot.
inline constexpr int kNumKeySlots = 4;
constexpr bool HasKeySlot(ServerKeyType type) { return type >= 0 && type < kNumKeySlots; }

}  // namespace vekt::fs
