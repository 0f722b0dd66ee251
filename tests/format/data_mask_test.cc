/*
 * Runs the data masks through exact results for strings, one call per field type with empty
 * values, lookups by name and id, and the cutting of dates to the start of their year. A string
 * mask is called twice: the first call, with no buffer, reports the length, and the second fills a
 * buffer of that length. The date test sets the process's TZ and repeats the same days in each
 * zone.
 */
#include "format/mask/data_mask.h"

#include <gtest/gtest.h>

namespace vekt::fs {
namespace {

TEST(DataMask, MasksStrings) {
  const struct {
    std::string mask, in, out;
  } kCases[] = {
      {"redact", "A1-b c!\xC3", "x0*x x*\xC3"},
      {"last4", "abcdefghij", "******ghij"},
      {"last4", "abcd", "****"},
      {"first4", "abcde", "abcd*"},
      {"first6last4", "abcdefghijk", "abcdef*hijk"},
      {"first6last4", "abcdefghij", "**********"},
      {"email", "john.dean@ex.mple.com", "jo*****an@e******.com"},
      {"email", "abcd@e.fg", "****@*.fg"},
      {"email", "a.b@c", "x*user@example.com"},
      {"email", "a@.c", "x*user@example.com"},
      {"email", "a@b.", "x*user@example.com"},
      // FIPS 180-2, appendix B, and the empty message.
      {"hash", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {"hash", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
      {"hash", "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const datamask* mask = nullptr;
    ASSERT_EQ(getDataMask(("vkddm_" + c.mask).c_str(), &mask), 0);
    StringValue in{reinterpret_cast<const uint8_t*>(c.in.data()),
                   static_cast<uint32_t>(c.in.size())};
    StringValue out;
    ASSERT_EQ(mask->ddm_ptr(FIELD_TYPE_UTF8, &in, &out), 0);
    std::string buffer(out.len, '?');
    out.data = reinterpret_cast<uint8_t*>(buffer.data());
    EXPECT_EQ(mask->ddm_ptr(FIELD_TYPE_UTF8, &in, &out), 0);
    EXPECT_EQ(buffer, c.out);
    // One byte less than the reported length gives ENOSPC, not a shortened result.
    --out.len;
    EXPECT_EQ(mask->ddm_ptr(FIELD_TYPE_UTF8, &in, &out), ENOSPC);
    EXPECT_EQ(mask->ddm_ptr(FIELD_TYPE_UTF8, nullptr, &out), EINVAL);
  }
}

TEST(DataMask, HandlesTheScalarTypesThatItLists) {
  for (const datamask& mask : datamasks) {
    for (uint32_t type = 0; type < NUM_OF_TYPES; ++type) {
      StringValue in, out;
      // Arrays are expected to give -1 even where app lists them.
      EXPECT_EQ(mask.ddm_ptr(FIELDTYPE(type), &in, &out),
                mask.app[type] && type != FIELD_TYPE_ARRAY ? 0 : -1);
    }
    EXPECT_STREQ(std::unique_ptr<char[]>(getDataMaskNameFromId(mask.id)).get(), mask.name);
  }
  EXPECT_FALSE(isValidDataMask(0) || isValidDataMask(8) || isValidDataMask("vkddm_HASH"));
}

TEST(DataMask, DatesKeepTheirYearInAnyZone) {
  // Days since 1970-01-01, each with the first day of its year. 731 is 2 January 1972 and goes
  // back to 730. 47846 is the last day of 2100, which is no leap year, so that year starts 364
  // days earlier, at 47482.
  const std::pair<int64_t, int64_t> kDays[] = {
      {364, 0}, {365, 365}, {731, 730}, {47847, 47847}, {47846, 47482}};
  for (const char* zone : {"UTC", "PST8", "Asia/Tokyo"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (auto [day, first] : kDays) {
      int64_t out = -1;
      EXPECT_EQ(vkddm_date(FIELD_TYPE_DATE, &day, &out), 0);
      EXPECT_EQ(out, first);
      int64_t millis = day * 86400000 + 86399999;
      EXPECT_EQ(vkddm_date(FIELD_TYPE_TIMESTAMP, &millis, &out), 0);
      EXPECT_EQ(out, first * 86400000);
    }
  }
}

}  // namespace
}  // namespace vekt::fs
