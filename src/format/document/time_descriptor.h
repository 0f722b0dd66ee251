#pragma once

#include "format/document/serialize_context.h"
#include "vekt/export.h"

namespace vekt::fs {

enum TimeStampType {
  TimeStampTypeCreateTime = 0,
  TimeStampTypeUpdateTime = 1,
  TimeStampTypeDeleteTime = 2,
  TimeStampTypeMax = 3,
};

// The three times of a node. Stored as a byte with two bits for each (none, inherited, external);
// then, if any is external, a 16-bit word of their RelativeTime codes, and their bytes.
class VEKT_EXPORT TimeDescriptor {
 public:
  const TimeAndUniq* GetCreateTime() const { return &times_[TimeStampTypeCreateTime]; }
  const TimeAndUniq* GetUpdateTime() const { return &times_[TimeStampTypeUpdateTime]; }
  const TimeAndUniq* GetDeleteTime() const { return &times_[TimeStampTypeDeleteTime]; }
  void SetCreateTime(const TimeAndUniq& time) { times_[TimeStampTypeCreateTime] = time; }
  void SetUpdateTime(const TimeAndUniq& time) { times_[TimeStampTypeUpdateTime] = time; }
  void SetDeleteTime(const TimeAndUniq& time) { times_[TimeStampTypeDeleteTime] = time; }
  void SetCreateTimeValid() { SetCreateTime(kRefTime); }
  void SetUpdateTimeValid() { SetUpdateTime(kRefTime); }
  void SetDeleteTimeValid() { SetDeleteTime(kRefTime); }
  void ResetCreateTime() { SetCreateTime({}); }
  void ResetUpdateTime() { SetUpdateTime({}); }
  void ResetDeleteTime() { SetDeleteTime({}); }

  const TimeDescriptor& times() const { return *this; }
  void SetTimes(const TimeDescriptor& times) { *this = times; }
  bool HoldsOnlyDelete() const { return GetDeleteTime()->IsValid() && !GetCreateTime()->IsValid(); }

  // An external time needs a parent time: EINVAL without one.
  [[nodiscard]] int WriteTimes(ByteWriter* out, const DocumentSerializeContext& ctx) const;
  [[nodiscard]] int ReadTimes(ByteReader* in, const DocumentSerializeContext& ctx);

 private:
  TimeAndUniq times_[TimeStampTypeMax];
};

enum JsonRowColVersion : uint8_t { JsonRowColVersion0 = 0, JsonRowColVersion1 = 1 };

// The first bytes of a document: the flags, then the row time and its uniquifier unless they are 0.
struct VEKT_EXPORT RootTimeDescriptor {
  static constexpr uint8_t TimeStampMask = 0x01;
  static constexpr int UniqSizeShift = 1;
  static constexpr uint8_t HasDeletesMask = 0x08;
  static constexpr uint8_t HasCompressionMask = 0x10;
  static constexpr int VersionShift = 5;

  static bool HasValidTimeDescriptor(uint8_t flags) { return (flags & TimeStampMask) != 0; }

  [[nodiscard]] int RowColSerialize(ByteWriter* out) const;
  // A time or uniquifier that is not stored keeps its value, which is the reader's default. The
  // result becomes the base time of `ctx`.
  [[nodiscard]] int ParseFromRowCol(ByteReader* in, DocumentSerializeContext* ctx);

  TimeAndUniq timeStamp_;
  uint8_t version_ = JsonRowColVersion0;
  bool hasDeletes_ = false;
  bool hasCompression_ = false;
  bool hasRunnelDeletes_ = false;  // Not stored.
};

}  // namespace vekt::fs
