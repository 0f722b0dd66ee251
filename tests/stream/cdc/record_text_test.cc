// The texts of change records: JSON strings of any bytes, read back by Python's own JSON parser;
// base64; growth in the arena; names of record types and operations.

#include "stream/cdc/record_text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "base/arena.h"
#include "stream/cdc/record_format.h"

namespace vekt::fs {
namespace {

std::string Escaped(std::string_view bytes) {
  Arena arena;
  RecordText text(&arena, 4);
  text.AppendEscaped(bytes);
  EXPECT_TRUE(text.ok());
  return std::string(text.view());
}

TEST(RecordText, EscapesEveryByteThatJsonForbids) {
  using namespace std::string_literals;
  const struct {
    std::string bytes, text;
  } kCases[] = {
      {"plain/text", "plain/text"},
      {"a\0b"s, "a\\u0000b"},  // never cut at a NUL
      {"\x01\x1f\x7f\xff", "\\u0001\\u001F\x7f\xff"},
      {"\b\t\n\f\r\"\\", "\\b\\t\\n\\f\\r\\\"\\\\"},
      {"\x0b\x0e", "\\u000B\\u000E"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Escaped(c.bytes), c.text);
  EXPECT_EQ(CountJsonEscapes("a\0\t\"/"s), 3u);
}

// Every byte value, alone and in seeded strings, as a JSON string that a strict parser accepts and
// reads back as the same bytes. Bytes from 0x80 are written as they are, so the text is read as
// Latin-1, one character per byte.
TEST(RecordText, PythonReadsBackTheSameBytes) {
  std::vector<std::string> strings;
  for (int byte = 0; byte < 256; ++byte) strings.emplace_back(1, static_cast<char>(byte));
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 40, ' ');
    for (char& c : bytes) c = static_cast<char>(random() % 5 == 0 ? random() % 0x20 : random());
    strings.push_back(bytes);
  }
  char path[] = "/tmp/record-text-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string lines;
  for (const std::string& bytes : strings) {
    char hex[3];
    for (const char c : bytes) {
      snprintf(hex, sizeof hex, "%02x", static_cast<uint8_t>(c));
      lines += hex;
    }
    lines += " \"" + Escaped(bytes) + "\"\n";
  }
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(fd);
  static constexpr char kCheck[] =
      "import json, sys\n"
      "bad = 0\n"
      "for line in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
      "    hexed, text = line.split(b' ', 1)\n"
      "    try:\n"
      "        ok = json.loads(text.decode('latin-1')).encode('latin-1') == "
      "bytes.fromhex(hexed.decode())\n"
      "    except ValueError:\n"
      "        ok = False\n"
      "    bad += not ok\n"
      "print(bad)\n";
  std::string command = "python3 -c \"$(cat <<'EOF'\n";
  command.append(kCheck);
  command.append("EOF\n)\" ");
  command.append(path);
  FILE* python = popen(command.c_str(), "r");
  ASSERT_NE(python, nullptr);
  char answer[64] = {};
  (void)fread(answer, 1, sizeof answer - 1, python);
  const int status = pclose(python);
  unlink(path);
  if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "python3 is not installed";
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(answer, "0\n");
}

TEST(RecordText, Base64) {
  const struct {
    std::string bytes, text;
  } kCases[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"row1", "cm93MQ=="}};
  for (const auto& c : kCases) {
    Arena arena;
    RecordText text(&arena, 1);
    text.AppendBase64({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()});
    EXPECT_EQ(text.view(), c.text);
  }
}

TEST(RecordText, GrowsByDoublingAndFailsPastTheLimit) {
  Arena arena;
  RecordText text(&arena, 8);
  text.Append("1234567");  // 7 + NUL fill the 8 bytes
  EXPECT_EQ(text.capacity(), 8u);
  const char* first = text.data();
  text.Append('8');  // a text that would fill the capacity grows
  EXPECT_EQ(text.capacity(), 16u);
  EXPECT_NE(text.data(), first);
  EXPECT_STREQ(first, "1234567");  // the old block stays
  text.AppendF("%s-%d", "abcdefghijklmnopqrstuvwxyz", 42);
  EXPECT_EQ(text.view(), "12345678abcdefghijklmnopqrstuvwxyz-42");
  EXPECT_EQ(text.capacity(), 64u);
  EXPECT_EQ(text.data()[text.size()], '\0');
  text.RemoveLast();
  EXPECT_EQ(text.view(), "12345678abcdefghijklmnopqrstuvwxyz-4");

  // Sizes are checked before a byte is read, so a view past its bytes is never followed.
  const char one = 'x';
  const std::string_view huge(&one, RecordText::kMaxSize);
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    RecordText big(&arena, 1);
    big.Append("ok");
    if (way == 0) big.Append(huge);
    if (way == 1) big.AppendEscaped(huge);
    if (way == 2) big.AppendBase64({reinterpret_cast<const uint8_t*>(&one), RecordText::kMaxSize});
    EXPECT_FALSE(big.ok());
    big.Append("more");
    EXPECT_EQ(big.view(), "ok");
  }
  RecordText edge(&arena, 1);
  edge.Append(std::string_view(&one, 1));
  EXPECT_TRUE(edge.ok());
}

TEST(RecordText, Names) {
  const struct {
    const char* (*name)(int);
    int value;
    const char* text;
  } kCases[] = {
      {recordTypeToString, RECORD_INSERT, "$RECORD_INSERT"},
      {recordTypeToString, RECORD_UPDATE, "$RECORD_UPDATE"},
      {recordTypeToString, RECORD_DELETE, "$RECORD_DELETE"},
      {recordTypeToString, 0, "$UNKNOWN"},
      {recordTypeToString, 4, "$UNKNOWN"},
      {changeOpToString, 0, "$UNKNOWN"},
      {changeOpToString, COP_NULL, "$NULL"},
      {changeOpToString, COP_SET, "$SET"},
      {changeOpToString, COP_MERGE, "$MERGE"},
      {changeOpToString, COP_DELETE, "$DELETE"},
      {changeOpToString, COP_DELETE_EXACT, "$DELETE_EXACT"},
      {changeOpToString, COP_PUT, "$PUT"},
      {changeOpToString, 7, "$UNKNOWN"},
      {internalOpTypeToString, OP_NONE, "$OP_NONE"},
      {internalOpTypeToString, OP_SET_OR_REPLACE, "$OP_SET_OR_REPLACE"},
      {internalOpTypeToString, OP_MERGE, "$OP_MERGE"},
      {internalOpTypeToString, -1, "$UNKNOWN"},
      {internalOpTypeToString, 7, "$UNKNOWN"},
  };
  for (const auto& c : kCases) EXPECT_STREQ(c.name(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace vekt::fs
