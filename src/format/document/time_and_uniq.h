#pragma once

#include <cstdint>

#include "format/byte_io.h"

namespace vekt::fs {

// A time, and a uniquifier that orders the writes within it. (0, 0) is no time at all.
struct TimeAndUniq {
  constexpr uint64_t Time() const { return time_; }
  constexpr uint32_t Uniq() const { return uniq_; }
  constexpr int64_t SignedTime() const { return static_cast<int64_t>(time_); }
  constexpr void Set(uint64_t time, uint32_t uniq) { *this = {time, uniq}; }

  constexpr bool IsValid() const { return time_ != 0 || uniq_ != 0; }
  constexpr bool IsValidWithRefTime() const { return time_ == 1 && uniq_ == 0; }

  // Positive if this is the later one.
  constexpr int64_t Cmp(const TimeAndUniq& other) const {
    return time_ != other.time_ ? static_cast<int64_t>(time_ - other.time_)
                                : int64_t{uniq_} - other.uniq_;
  }
  constexpr bool operator==(const TimeAndUniq&) const = default;
  constexpr bool IsLaterThan(const TimeAndUniq& other) const { return Cmp(other) > 0; }
  constexpr bool IsEarlierThan(const TimeAndUniq& other) const { return Cmp(other) < 0; }
  constexpr void RaiseTo(const TimeAndUniq& other) {
    if (!IsLaterThan(other)) *this = other;
  }

  // What a reader makes of this time in a node that inherits `parent`.
  constexpr TimeAndUniq ResolvedUnder(const TimeAndUniq& parent) const {
    return IsValidWithRefTime() && parent.IsValid() ? parent : *this;
  }

  uint64_t time_ = 0;
  uint32_t uniq_ = 0;
};

// Stands for whatever time the node will inherit. Clients mark their writes with it.
inline constexpr TimeAndUniq kRefTime{1, 0};

// Absolute times are stored in 48 bits.
inline constexpr uint32_t kAbsoluteTimeSize = 6;
inline constexpr uint64_t kMaxAbsoluteTime = (uint64_t{1} << 48) - 1;

// A time stored against a base. Five bits, kept by the surrounding record, describe it:
//   0-2  the time: 0 the base; 1, 2, 3 the base plus 1, 2, 4 bytes; 4 absolute;
//        5, 6, 7 the base less 4, 2, 1 bytes
//   3-4  the uniquifier: 0 that of the base; otherwise the width code of its own bytes
struct RelativeTime {
  static constexpr int kCodeBits = 5;
  static constexpr uint32_t kCodeMask = 31;

  static uint32_t Code(const TimeAndUniq& time, const TimeAndUniq& base);
  // EINVAL for what could not be read back: a difference from no base, or too large a time.
  [[nodiscard]] static int Write(const TimeAndUniq& time, const TimeAndUniq& base, uint32_t code,
                                 ByteWriter* out);
  [[nodiscard]] static int Read(uint32_t code, const TimeAndUniq& base, ByteReader* in,
                                TimeAndUniq* time);
};

}  // namespace vekt::fs
