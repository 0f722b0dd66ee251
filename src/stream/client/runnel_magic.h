// The kind tag at the start of every object that the streams C API hands out, and the handle the
// API gives out for it. A handle is an entry of a table of live handles, never the object's
// address: a destroyed object's handle is refused without its memory being read, also once that
// memory holds a new object of the same kind.
#pragma once

#include <atomic>
#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

class RunnelMagic {
 public:
  static constexpr int32_t kConfig = 0x11111111;
  static constexpr int32_t kTopicPartition = 0x22222222;
  static constexpr int32_t kConsumer = 0x33333333;
  static constexpr int32_t kConsumerRecord = 0x44444444;
  static constexpr int32_t kProducer = 0x55555555;
  static constexpr int32_t kProducerRecord = 0x66666666;
  static constexpr int32_t kAdmin = 0;  // also every invalidated object; never has a handle

  explicit RunnelMagic(int32_t magic) : magic_(magic) {}
  // A copy is an object of its own: it gets a handle of its own when one is asked for.
  RunnelMagic(const RunnelMagic& other) : magic_(other.magic_) {}
  RunnelMagic& operator=(const RunnelMagic& other) {
    magic_ = other.magic_;
    return *this;
  }
  virtual ~RunnelMagic() { ReleaseHandle(); }

  int32_t getRunnelMagic() const { return magic_; }
  // The object's handle ends with its kind: calls on it are refused from here on.
  void InvalidateMagic() {
    magic_ = 0;
    ReleaseHandle();
  }

  // The handle for C callers, the same each time, made on first use; null once the object was
  // invalidated or when no handle could be made. Any thread.
  void* Handle();
  // The object behind a live handle and its kind (`*magic`), else null and kAdmin. Any thread.
  VEKT_EXPORT static RunnelMagic* Behind(const void* handle, int32_t* magic);

  bool isConfig() const { return magic_ == kConfig; }
  bool isTopicPartition() const { return magic_ == kTopicPartition; }
  bool isConsumer() const { return magic_ == kConsumer; }
  bool isProducer() const { return magic_ == kProducer; }
  bool isConsumerRecord() const { return magic_ == kConsumerRecord; }
  bool isProducerRecord() const { return magic_ == kProducerRecord; }

 private:
  static constexpr uintptr_t kReleased = ~uintptr_t{0};

  void ReleaseHandle();

  int32_t magic_;
  std::atomic<uintptr_t> handle_{0};  // 0: none made yet; kReleased: none to be made
};

}  // namespace vekt::fs
