// The put types as the layer and the put buffers read them: peers and stored puts rely on these
// values, so they are pinned here.
#include "table/request/api_common.h"

#include <gtest/gtest.h>

namespace vekt::fs {
namespace {

TEST(PutType, DeleteBitAndCompletionKinds) {
  const struct {
    uint8_t type;
    bool isDelete, rowDelete, async, buffered;
  } kCases[] = {
      {TYPE_PUT_ROW, false, false, false, false},
      {TYPE_PUT_ROW_ASYNC, false, false, true, false},
      {TYPE_PUT_ROW_BUFFERED, false, false, false, true},
      {3, false, false, false, false},  // Unlisted: synchronous.
      {TYPE_DELETE_ROW, true, true, false, false},
      {TYPE_DELETE_ROW_ASYNC, true, true, true, false},
      {TYPE_DELETE_ROW_BUFFERED, true, true, false, true},
      {20, true, false, false, false},  // A column delete nobody names: synchronous.
      {TYPE_DELETE_COLUMN_ASYNC, true, false, true, false},
      {TYPE_DELETE_COLUMN_BUFFERED, true, false, false, true},
      {TYPE_DELETE_COLUMN_EXACT_ASYNC, true, false, true, false},
      {TYPE_DELETE_COLUMN_EXACT_BUFFERED, true, false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_EQ(isDeleteType(c.type), c.isDelete);
    EXPECT_EQ(isRowDeleteType(c.type), c.rowDelete);
    EXPECT_EQ(isAsyncType(c.type), c.async);
    EXPECT_EQ(isBufferedType(c.type), c.buffered);
  }
  static_assert(TYPE_DELETE_ROW == 17 && TYPE_DELETE_COLUMN_EXACT_BUFFERED == 29);
}

}  // namespace
}  // namespace vekt::fs
