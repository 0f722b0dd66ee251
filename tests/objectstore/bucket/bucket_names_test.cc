// Which bucket names are refused, and with what text.
#include "objectstore/bucket/bucket_names.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "objectstore/bucket/error_text.h"

namespace vekt::fs {
namespace {

// The tests compare these texts whole, so a change of wording in the validator has to be repeated
// here.
constexpr const char* kLength = "InvalidName, check bucketname length";
constexpr const char* kReserved = "InvalidName, pattern reserved for vekt internal volumes";
constexpr const char* kChars = "InvalidName, Allowed chars:[a-z0-9.-]";
constexpr const char* kDots = "InvalidName, . and .. not allowed";
constexpr const char* kAddress = "InvalidName, IPAddress not allowed";

// `prefix` filled up to `size` bytes with `fill`.
std::string Padded(const char* prefix, size_t size, char fill) {
  std::string name = prefix;
  // The fill starts after the prefix: "vekt." grown to 4096 bytes is 5 bytes of prefix and 4091 of
  // fill. A prefix longer than the size would be cut.
  name.resize(size, fill);
  return name;
}

TEST(BucketNames, TheFirstFailingRuleGivesTheReason) {
  const struct {
    std::string name;
    const char* reason;  // Null: valid.
  } kCases[] = {
      {"a", nullptr},
      {std::string(4095, 'b'), nullptr},
      {"", kLength},
      {std::string(4096, 'b'), kLength},
      {Padded("vekt.", 4096, 'A'), kLength},  // Length before all else.
      {"vekt", nullptr},
      {"vekt.logs", kReserved},
      {"vekt.", kReserved},
      {"Vekt.logs", kChars},  // The prefix is case-sensitive.
      {"my_bucket", kChars},
      {"myBucket", kChars},
      {"a/b", kChars},
      {".", kDots},
      {"..", kDots},
      {"...", nullptr},
      {".a", nullptr},
      {"10.1.2.3", kAddress},
      {"10.1.2", nullptr},
      {"256.1.2.3", nullptr},
      {"my-bucket.2", nullptr},
  };
  for (const auto& c : kCases) {
    // Cut to 20 characters so that the names of some 4096 bytes do not flood a failure's output.
    SCOPED_TRACE(c.name.substr(0, 20));
    // The marker text shows that a valid name leaves the caller's buffer as it was.
    char err[kObjectStoreErrorLen] = "untouched";
    EXPECT_EQ(isBucketNameValid(c.name.c_str(), err, sizeof(err)), c.reason == nullptr);
    EXPECT_STREQ(err, c.reason == nullptr ? "untouched" : c.reason);
  }
}

TEST(BucketNames, AddressesAreWhatTheSystemParserTakesNumerically) {
  const char* const kTexts[] = {
      "10.1.2.3", "0.0.0.0",  "255.255.255.255", "1.2.3",         "1.2.3.4.5",
      "01.2.3.4", "::1",      "fe80::1",         "1::2::3",       "host",
      "",         "1.2.3.4 ", " 1.2.3.4",        "::ffff:1.2.3.4"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    unsigned char buffer[16];
    const bool expected =
        inet_pton(AF_INET, text, buffer) == 1 || inet_pton(AF_INET6, text, buffer) == 1;
    EXPECT_EQ(isValidIPAddress(text), expected);
  }
  // Kept out of the loop because inet_pton cannot be asked about a null pointer.
  EXPECT_FALSE(isValidIPAddress(nullptr));
}

TEST(BucketNames, AReasonIsCutToTheBufferAndStaysTerminated) {
  char err[8];
  std::memset(err, 'x', sizeof(err));
  // The size passed is smaller than the array: 5 bytes take "Inva" and the terminator, so err[5]
  // must still hold its 'x'.
  EXPECT_FALSE(isBucketNameValid("", err, 5));
  EXPECT_STREQ(err, "Inva");
  EXPECT_EQ(err[5], 'x');

  // The shared writer never passes its size, however long the text.
  char wide[kObjectStoreErrorLen + 1];
  std::memset(wide, 'x', sizeof(wide));
  WriteErrorText(wide, kObjectStoreErrorLen, std::string(500, 'e'));
  EXPECT_EQ(std::strlen(wide), kObjectStoreErrorLen - 1);
  EXPECT_EQ(wide[kObjectStoreErrorLen], 'x');  // The canary past the buffer.
  WriteErrorText(wide, 0, "none");             // Nothing to write into.
  WriteErrorText(nullptr, 10, "none");
  // Still the first byte of the long text, so the call with size 0 did not even write a
  // terminator.
  EXPECT_EQ(wide[0], 'e');
}

}  // namespace
}  // namespace vekt::fs
