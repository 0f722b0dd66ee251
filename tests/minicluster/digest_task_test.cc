// The digest that a node takes of a spill file beside its reading of the file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "minicluster/model/spill_files.h"
#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {
namespace {

std::string Hex(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    text += kDigits[static_cast<uint8_t>(c) >> 4];
    text += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return text;
}

TEST(DigestTask, TakesTheDigestOfTheBytesAsTheyComeIn) {
  const std::string bytes = "abc";
  DigestTask task(bytes.data());
  task.Have(1, false);
  task.Have(3, true);
  EXPECT_EQ(Hex(task.get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(task.get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A digest that cannot be taken refuses each call, however many and from whichever thread, with
// the one status.
TEST(DigestTask, ADigestThatFailedRefusesEveryLaterCallAlike) {
  const std::string bytes = "abc";
  DigestTask task(bytes.data(), "no such digest");
  task.Have(3, true);
  const auto status = [&] {
    try {
      (void)task.get();
      return 0;
    } catch (const Refusal& refusal) {
      return refusal.status;
    }
  };
  EXPECT_EQ(status(), EINVAL);
  EXPECT_EQ(status(), EINVAL);
  std::vector<std::future<int>> others;
  for (int i = 0; i < 4; ++i) others.push_back(std::async(std::launch::async, status));
  for (std::future<int>& other : others) EXPECT_EQ(other.get(), EINVAL);
}

// A reader that fails before the last bytes gives up the task; it ends without a digest.
TEST(DigestTask, EndsWhenTheReaderGivesUp) {
  const std::string bytes = "abc";
  auto task = std::make_unique<DigestTask>(bytes.data());
  task->Have(2, false);
  task.reset();
}

}  // namespace
}  // namespace vekt::fs::minicluster
