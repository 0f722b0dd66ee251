// A file id as a plain value. FidMsg is its form on the wire and at the public interfaces.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vekt::fs {

class FidMsg;

struct Fid {
  uint32_t cid = 0;    // The container.
  uint32_t cinum = 0;  // The inode within it.
  uint32_t uniq = 0;   // Tells apart the files that have used that inode.

  constexpr Fid() = default;
  constexpr Fid(uint32_t container, uint32_t inode, uint32_t uniquifier)
      : cid(container), cinum(inode), uniq(uniquifier) {}
  // The templates only spare this header the message's definition.
  template <std::same_as<FidMsg> Msg>
  Fid(const Msg& msg)  // NOLINT(google-explicit-constructor)
      : Fid(msg.cid(), msg.cinum(), msg.uniq()) {}

  // The target of a request that is about a whole container.
  static constexpr Fid OfContainer(uint32_t container) { return {container, 0, 0}; }

  template <std::same_as<FidMsg> Msg>
  void CopyTo(Msg* msg) const {
    msg->set_cid(cid);
    msg->set_cinum(cinum);
    msg->set_uniq(uniq);
  }

  friend constexpr auto operator<=>(const Fid&, const Fid&) = default;
};

}  // namespace vekt::fs

// The three arguments of a trace's "%llu.%llu.%llu", from a Fid or a FidMsg.
#define VEKT_FID(fid) \
  ::vekt::fs::Fid(fid).cid, ::vekt::fs::Fid(fid).cinum, ::vekt::fs::Fid(fid).uniq

template <>
struct std::hash<vekt::fs::Fid> {
  size_t operator()(const vekt::fs::Fid& fid) const noexcept {
    const uint64_t mixed = ((uint64_t{fid.cid} << 32 | fid.cinum) + fid.uniq) * 0x9e3779b97f4a7c15;
    return mixed ^ (mixed >> 32);
  }
};
