// Consumer-group assignment records: owned names and consumer ids, and indexes from the C API
// checked rather than trusted.
#include "stream/consumer/results/assign_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vekt::fs {
namespace {

TEST(AssignInfo, KeepsCopiesAndChecksIndexes) {
  AssignInfo info;
  const char* name = "x";
  uint32_t len = 9;
  info.GetStream(&name, &len);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(len, 0u);

  std::string stream = "/s", topic = "t", group = "g";
  info.CopyStream(stream);
  info.CopyTopic(topic);
  info.CopyGroupId(group);
  stream = topic = group = "changed";
  info.GetTopic(&name, &len);
  EXPECT_EQ(std::string(name, len), "t");
  EXPECT_EQ(name[len], '\0');
  info.GetGroupId(&name, &len);
  EXPECT_EQ(std::string(name, len), "g");

  info.InitListeners(3);
  info.InitListeners(7);  // the slots stay as they were
  int32_t n = 0;
  info.GetNumListeners(&n);
  EXPECT_EQ(n, 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(info.SetListener(i, "c" + std::to_string(i)), 0);
    info.AddListenerAssignment({i});
  }
  EXPECT_EQ(info.SetListener(3, "x"), EINVAL);
  EXPECT_EQ(info.SetListener(-1, "x"), EINVAL);
  ASSERT_EQ(info.SetListenerAssignment(1, 7), 0);
  EXPECT_EQ(info.SetListenerAssignment(3, 7), EINVAL);
  std::vector<int32_t> partitions;
  ASSERT_EQ(info.GetAssignment(1, &partitions), 0);
  EXPECT_EQ(partitions, (std::vector<int32_t>{1, 7}));
  // The C API's consumer count need not match the lists.
  info.SetNumListeners(5);
  EXPECT_EQ(info.GetAssignment(4, &partitions), EINVAL);
  EXPECT_EQ(info.GetListener(4, &name), EINVAL);
  info.SetNumListeners(3);
  ASSERT_EQ(info.GetListener(2, &name), 0);
  EXPECT_STREQ(name, "c2");
}

TEST(AssignInfo, ARecordWithAnErrorHasNoConsumers) {
  AssignInfo info;
  info.CopyStream("/s");
  info.SetErr(5);
  int32_t err = 0;
  info.GetErr(&err);
  EXPECT_EQ(err, 5);
  char** listeners = reinterpret_cast<char**>(1);
  info.GetListeners(&listeners);
  EXPECT_EQ(listeners, nullptr);
}

}  // namespace
}  // namespace vekt::fs
