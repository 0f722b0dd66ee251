// Topic full names: where a name splits, and which stream paths and topic names pass.
#include "stream/topics/topic_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/sandbox/subprocess.h"

namespace vekt::fs {
namespace {

// Tests the rules for topic names and for full names that join stream and topic with a colon.
// CheckTopicNameIsValid judges a topic alone, and passing it a flag both admits patterns and
// reports them. CheckFullPathIsValid yields two lengths, from which
// GetTopicAndStreamNameFromFullPath makes views, so the check has to succeed first. At the end,
// random names are judged by the checker and by a Python regular expression, which must agree.
TEST(TopicNames, TopicNamesAreShortPlainWordsUnlessPatternsAreAllowed) {
  const std::string longest(255, 'a');
  const std::string tooLong(256, 'a');
  const struct {
    std::string name;
    int plain;      // without the pattern flag
    int asPattern;  // with it
    bool isRegex;
  } kCases[] = {
      {longest, 0, 0, false},       {tooLong, EINVAL, EINVAL, false}, {"", EINVAL, EINVAL, false},
      {".", EINVAL, EINVAL, false}, {"..", EINVAL, EINVAL, false},    {"a.b-c_1", 0, 0, false},
      {"a b", EINVAL, 0, true},     {"a*", EINVAL, 0, true},          {"t:u", EINVAL, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name.size() > 10 ? std::to_string(c.name.size()) + " bytes" : c.name);
    EXPECT_EQ(CheckTopicNameIsValid(c.name), c.plain);
    // Starts as the opposite of what is expected, so a call that leaves it unwritten fails the
    // test, even for a refused name.
    bool isRegex = !c.isRegex;
    EXPECT_EQ(CheckTopicNameIsValid(c.name, &isRegex), c.asPattern);
    EXPECT_EQ(isRegex, c.isRegex);
  }
}

// Colons before the last slash belong to the stream: "/a:b/s:t" gives the six-byte stream "/a:b/s"
// and the topic "t".
TEST(TopicNames, FullNamesSplitAtTheFirstColonOfTheLastComponent) {
  const struct {
    const char* full;
    int err;
    const char* stream;
    const char* topic;
  } kCases[] = {
      {"/s1:t1", 0, "/s1", "t1"},
      {"/vekt/c2/apps/s1:t1", 0, "/vekt/c2/apps/s1", "t1"},
      {"/a:b/s:t", 0, "/a:b/s", "t"},
      {"/a/s:t:u", EINVAL, nullptr, nullptr},  // the topic t:u is no plain name
      {"/:t", EINVAL, nullptr, nullptr},
      {"/a/:t", EINVAL, nullptr, nullptr},
      {"/a/s", EINVAL, nullptr, nullptr},
      {"/a/s:", EINVAL, nullptr, nullptr},
      {"s1:t1", EINVAL, nullptr, nullptr},
      {"/", EINVAL, nullptr, nullptr},
      {"", EINVAL, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.full);
    uint32_t streamSz = 99;
    uint32_t topicSz = 99;
    ASSERT_EQ(CheckFullPathIsValid(c.full, &streamSz, &topicSz), c.err);
    if (c.err != 0) {
      // A refused name leaves the length unwritten, so callers cannot use it after an error.
      EXPECT_EQ(streamSz, 99u);
      continue;
    }
    StringRef stream;
    StringRef topic;
    GetTopicAndStreamNameFromFullPath(c.full, streamSz, topicSz, &stream, &topic);
    EXPECT_EQ(stream, StringRef(c.stream));
    EXPECT_EQ(topic, StringRef(c.topic));
    EXPECT_EQ(stream.data(), c.full);  // views, not copies
  }
}

TEST(TopicNames, PatternTopicsPassOnlyWithTheFlag) {
  bool isRegex = false;
  EXPECT_EQ(IsRegexTopicName("/a/s:t:u", &isRegex), 0);
  EXPECT_TRUE(isRegex);
  // A dot is a plain name character, so "t.u" is not reported as a pattern.
  EXPECT_EQ(IsRegexTopicName("/a/s:t.u", &isRegex), 0);
  EXPECT_FALSE(isRegex);
  // Allowing patterns does not relax the stream part, whose last component is empty here.
  EXPECT_EQ(IsRegexTopicName("/a/:t*", &isRegex), EINVAL);

  StringRef full = GetFullPathFromTopicAndStreamName("/s", "t");
  EXPECT_EQ(full, StringRef("/s:t"));
  EXPECT_EQ(full.data()[full.size()], '\0');
  // The joined name has memory of its own, which the caller releases.
  full.ReleaseMem();
}

// Seeded random names against Python's own pattern matcher, in the default locale.
TEST(TopicNames, PlainNamesAgreeWithARegularExpression) {
  if (system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  // The first seven characters must stay the valid ones, since the % 7 below picks plain bytes
  // from them. The zero byte is added separately because it would end the literal.
  const std::string alphabet = std::string("aZ09._-:/ *|\x7f\x80\xe9") + '\0';
  std::mt19937 random(54104);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    // One name in eight has 250 to 259 bytes, on both sides of the limit of 255; the others have 0
    // to 5.
    const size_t length = random() % 8 == 0 ? 250 + random() % 10 : random() % 6;
    std::string name;
    // Mostly plain bytes, so that long names are often valid.
    for (size_t j = 0; j < length; ++j) {
      name += alphabet[random() % 50 == 0 ? random() % alphabet.size() : random() % 7];
    }
    names.push_back(name);
  }
  std::string input;
  for (const std::string& name : names) {
    // Unsigned, because a negative char would be widened and 0xe9 would print as ffffffe9, cut to
    // "ff" by the buffer.
    for (const unsigned char c : name) {
      char hex[3];
      snprintf(hex, sizeof(hex), "%02x", c);
      input += hex;
    }
    input += "\n";
  }
  // The [:-1] drops only the piece after the final newline, so an empty name still counts as a
  // line.
  const std::string program =
      "import re, sys\n"
      "for l in sys.stdin.read().split('\\n')[:-1]:\n"
      "  b = bytes.fromhex(l)\n"
      "  ok = re.fullmatch(rb'[A-Za-z0-9._-]{1,255}', b) and b not in (b'.', b'..')\n"
      "  print(1 if ok else 0)\n";
  const auto result = test::RunProgram({"python3", "-c", program}, input);
  ASSERT_EQ(result.status, 0) << result.output;
  // Each answer is a digit and a newline, so the one for name i is at byte 2 * i.
  ASSERT_EQ(result.output.size(), names.size() * 2);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CheckTopicNameIsValid(names[i]) == 0, result.output[2 * i] == '1');
  }
}

}  // namespace
}  // namespace vekt::fs
