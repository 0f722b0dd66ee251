// The key from which a partition's scan goes on after its last row.

#include "stream/consumer/decode/message_decoder.h"

#include <gtest/gtest.h>

#include <string>

#include "format/stream/keys.h"

namespace vekt::fs {
namespace {

std::string MsgKey(int64_t seq) {
  RunnelKeyFormat keys;
  StringRef key = keys.EncodeMsgKey("orders", 5, 0x1a2b, seq, false);
  std::string bytes(key.view());
  key.ReleaseMem();
  return bytes;
}

TEST(MessageDecoder, NextKeyIsTheNextSequenceWithoutACount) {
  EXPECT_EQ(RunnelGetNextKey(MsgKey(0x10) + "30"), MsgKey(0x11));
  EXPECT_EQ(RunnelGetNextKey(MsgKey(0x10)), MsgKey(0x11));
  EXPECT_GT(RunnelGetNextKey(MsgKey(0x10)), MsgKey(0x10) + "30");
  EXPECT_EQ(RunnelGetNextKey("not a key"), "");
}

}  // namespace
}  // namespace vekt::fs
