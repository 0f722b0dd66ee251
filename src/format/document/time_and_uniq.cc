/*
 * Stores a time as a difference from a base, in as few bytes as the gap allows, and restores it.
 * Code picks a five-bit code, which the caller keeps in its own record; Write and Read then turn
 * that code into byte counts. Both need the same code and the same base, because the bytes say
 * nothing about their own width.
 */
#include "format/document/time_and_uniq.h"

namespace vekt::fs {
namespace {

constexpr uint32_t kTimeCodeMask = 7;
constexpr int kUniqCodeShift = 3;
constexpr uint32_t kAbsolute = 4;
constexpr uint32_t kTimeSize[] = {0, 1, 2, 4, kAbsoluteTimeSize, 4, 2, 1};

uint32_t TimeCode(uint64_t time, uint64_t base) {
  if (time == base) return 0;
  // A time before the base wraps to a huge difference and falls through to the next test. With
  // base 1300, time 1000 differs by 300, which takes two bytes: 8 - 2 gives code 6, and
  // kTimeSize[6] is 2.
  if (time - base <= UINT32_MAX) return EncodeWidth(GetUint64Size(time - base));
  if (base - time <= UINT32_MAX) return 8 - EncodeWidth(GetUint64Size(base - time));
  return kAbsolute;
}

}  // namespace

uint32_t RelativeTime::Code(const TimeAndUniq& time, const TimeAndUniq& base) {
  // An inherited time gets code 0 even when it differs from the base, so a reader resolves it to
  // the base.
  if (time.IsValidWithRefTime()) return 0;
  const uint32_t uniqCode = time.uniq_ == base.uniq_ ? 0 : EncodeWidth(GetUint32Size(time.uniq_));
  return TimeCode(time.time_, base.time_) | uniqCode << kUniqCodeShift;
}

int RelativeTime::Write(const TimeAndUniq& time, const TimeAndUniq& base, uint32_t code,
                        ByteWriter* out) {
  const uint32_t timeCode = code & kTimeCodeMask;
  if (timeCode != 0 && !base.IsValid()) return EINVAL;
  if (timeCode == kAbsolute && time.time_ > kMaxAbsoluteTime) return EINVAL;
  const uint64_t stored = timeCode == kAbsolute  ? time.time_
                          : timeCode < kAbsolute ? time.time_ - base.time_
                                                 : base.time_ - time.time_;
  // Code 0 has width 0, so the difference computed for an inherited time, which need not be 0, is
  // not stored.
  out->WriteInt(stored, kTimeSize[timeCode]);
  out->WriteInt(time.uniq_, DecodeWidth(code >> kUniqCodeShift));
  return 0;
}

int RelativeTime::Read(uint32_t code, const TimeAndUniq& base, ByteReader* in, TimeAndUniq* time) {
  const uint32_t timeCode = code & kTimeCodeMask;
  const uint32_t uniqCode = code >> kUniqCodeShift;
  // Write stores no time relative to a base that is not there, so none can be read.
  if (timeCode != 0 && !base.IsValid()) return EINVAL;
  uint64_t stored = 0;
  if (int err = in->ReadInt(&stored, kTimeSize[timeCode])) return err;
  time->time_ = timeCode == kAbsolute  ? stored
                : timeCode < kAbsolute ? base.time_ + stored
                                       : base.time_ - stored;
  time->uniq_ = base.uniq_;
  return uniqCode == 0 ? 0 : in->ReadInt(&time->uniq_, DecodeWidth(uniqCode));
}

}  // namespace vekt::fs
