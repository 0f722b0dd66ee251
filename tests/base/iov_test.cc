/*
 * Tests scatter/gather copying and mapping over lists of buffers. The main test drives a handler
 * with seeded random steps and keeps a plain string as the model of what the buffers hold,
 * comparing the two after each step. The other covers buffers that the handler allocates itself,
 * and its range check.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/iov_array.h"
#include "base/iov_handler.h"

namespace vekt::fs {
namespace {

std::string Flatten(std::span<const iovec> iovs) {
  std::string flat;
  for (const iovec& iov : iovs) flat.append(static_cast<char*>(iov.iov_base), iov.iov_len);
  return flat;
}

// Each buffer is its own allocation, so that the address sanitizer sees any overrun.
void AddRaggedEntries(IovArray& list, int count, std::mt19937& random) {
  // About a third of the entries are empty and the rest are at most 19 bytes, so ranges often
  // cross or end at empty entries.
  for (int i = 0; i < count; ++i) list.AddIov(random() % 3 == 0 ? 0 : random() % 20);
  for (iovec& iov : list.span()) std::fill_n(static_cast<char*>(iov.iov_base), iov.iov_len, '.');
}

TEST(IOVHandler, AgreesWithAFlatBuffer) {
  // Seeds 0, 40 and 80 give a list without entries, where total, offset and count all stay 0.
  for (int seed = 0; seed < 100; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    IovArray list(/*allocMem=*/true);
    AddRaggedEntries(list, seed % 40, random);
    std::string flat = Flatten(list.span());
    const int total = static_cast<int>(flat.size());
    IOVHandler handler(list.iovs(), list.niovs(), total);

    for (int step = 0, offset = 0; step < 100; ++step) {
      // Half the steps jump; the others go on where the last one ended. As count never exceeds
      // total - offset, offset stays within 0 to total.
      if (random() % 2 == 0) offset = random() % (total + 1);
      const int count = random() % (std::min(total - offset, 60) + 1);
      const std::string expected = flat.substr(offset, count);
      std::string bytes(count, static_cast<char>(step));
      switch (random() % 4) {
        case 0:
          handler.CopyIn(bytes.data(), count, offset);
          // replace() changes the model within the assertion, so later steps compare against the
          // written bytes.
          ASSERT_EQ(Flatten(list.span()), flat.replace(offset, count, bytes));
          break;
        case 1:
          handler.CopyOut(bytes.data(), count, offset);
          ASSERT_EQ(bytes, expected);
          break;
        case 2: {
          IovArray to(/*allocMem=*/true);
          AddRaggedEntries(to, 6, random);
          // The target holds at most 6 * 19 = 114 bytes and may be shorter than count; the copy
          // then stops when it is full.
          const size_t copied = handler.CopyOutIovec(to.iovs(), to.niovs(), offset, count);
          ASSERT_EQ(copied, std::min<size_t>(count, IovLength(to.span())));
          ASSERT_EQ(Flatten(to.span()).substr(0, copied), expected.substr(0, copied));
          break;
        }
        default: {
          iovec mapped[3];
          int filled;
          // A range that needs more than three entries gives E2BIG, with all three filled and
          // mapping the range's beginning.
          const int err = handler.Map(offset, count, mapped, 3, &filled);
          const std::string seen = Flatten({mapped, mapped + filled});
          ASSERT_TRUE(expected.starts_with(seen));
          ASSERT_EQ(err, seen == expected ? 0 : E2BIG);
          ASSERT_TRUE(err == 0 || filled == 3);
        }
      }
      offset += count;
    }
  }
}

TEST(IOVHandler, AllocatesWholeBuffersAndKnowsItsBounds) {
  IOVHandler handler;
  // 20000 bytes need three buffers of 8192, but the lengths add up to 20000, not 24576.
  for (auto [bytes, entries] : {std::pair{0, 0}, {8192, 1}, {20000, 3}}) {
    handler.AllocInit(bytes);
    ASSERT_EQ(handler.NVecs(), entries);
    EXPECT_EQ(IovLength({handler.Vecs(), handler.Vecs() + entries}), bytes);
  }
  EXPECT_TRUE(handler.Contains(20000, 0));
  // 19999 + 2 is one past the end. In the next check the sum does not fit an int, so it must not
  // wrap round to a small value.
  EXPECT_FALSE(handler.Contains(19999, 2));
  EXPECT_FALSE(handler.Contains(INT_MAX, INT_MAX));
  EXPECT_FALSE(handler.Contains(-1, 1));
  handler.ReleaseMem();
  EXPECT_FALSE(handler.Contains(0, 1));
}

}  // namespace
}  // namespace vekt::fs
