// The kind tag at the start of every object that the streams C API hands out. The API checks the
// tag of each handle it is given before it uses it, and refuses a handle of another kind.
#pragma once

#include <cstdint>

namespace vekt::fs {

class RunnelMagic {
 public:
  static constexpr int32_t kConfig = 0x11111111;
  static constexpr int32_t kTopicPartition = 0x22222222;
  static constexpr int32_t kConsumer = 0x33333333;
  static constexpr int32_t kConsumerRecord = 0x44444444;
  static constexpr int32_t kProducer = 0x55555555;
  static constexpr int32_t kProducerRecord = 0x66666666;
  static constexpr int32_t kAdmin = 0;  // also every invalidated object

  explicit RunnelMagic(int32_t magic) : magic_(magic) {}
  virtual ~RunnelMagic() = default;

  int32_t getRunnelMagic() const { return magic_; }
  void InvalidateMagic() { magic_ = 0; }

  bool isConfig() const { return magic_ == kConfig; }
  bool isTopicPartition() const { return magic_ == kTopicPartition; }
  bool isConsumer() const { return magic_ == kConsumer; }
  bool isConsumerRecord() const { return magic_ == kConsumerRecord; }
  bool isProducer() const { return magic_ == kProducer; }
  bool isProducerRecord() const { return magic_ == kProducerRecord; }

 private:
  int32_t magic_;
};

}  // namespace vekt::fs
