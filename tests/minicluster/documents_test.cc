// The table service's reader of documents, against bytes written out by hand from the format.
#include "minicluster/model/documents.h"

#include <gtest/gtest.h>

namespace vekt::fs::minicluster {
namespace {

// "06 01 01" → the bytes.
std::string DocumentHex(std::string_view text) {
  // Hex pairs are three characters apart, so text may end with or without a space. Records that
  // are joined by concatenation must end with one, or the pairs after the join fall out of step.
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 3) {
    bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// A document of no time and no root times, holding `records`.
std::string Document(const std::string& records) {
  // The end byte is appended as a char, since "\0" as a string literal would append nothing. Cases
  // that need a missing end byte or another header call DocumentHex directly.
  return DocumentHex("00 00 ") + DocumentHex(records) + '\0';
}

// In the second byte of a record the low half holds the key's length and the high half the
// value's, or for a bool the value itself: 51 is a key of one byte and a string of five, 82 is a
// key of two bytes and true. A half of C puts the length in a byte of its own, so C1 0E is a map
// of 14 bytes, its closing 00 included.
TEST(Documents, ReadsWhatTheFormatDescribes) {
  const struct {
    const char* name;
    std::string bytes;
    const char* path;
    uint8_t type;
    std::string text;
  } kCases[] = {
      {"an int with a create time", Document("06 01 01 00 61 05 00 00 00"), "a",
       DocumentValue::kInt32, "5"},
      {"true", Document("02 82 00 00 6F 6B"), "ok", DocumentValue::kBool, "true"},
      {"false", Document("02 02 00 00 6F 6B"), "ok", DocumentValue::kBool, "false"},
      {"a string", Document("03 51 00 00 73 68 65 6C 6C 6F"), "s", DocumentValue::kString, "hello"},
      {"a field order past one byte", Document("03 21 00 FD 2C 01 73 68 69"), "s",
       DocumentValue::kString, "hi"},
      {"a long in a map", Document("10 C1 0E 00 00 6D 07 01 00 00 6E FE FF FF FF FF FF FF FF 00"),
       "m.n", DocumentValue::kInt64, "-2"},
      {"the second element of an array",
       Document("11 C1 0F 00 00 6C 03 02 00 01 00 68 69 03 02 00 01 01 79 6F 00"), "l[1]",
       DocumentValue::kString, "yo"},
      {"a header time and a node time of its own",
       DocumentHex(
           "03 00 00 00 00 01 00 07 00 06 01 02 1A 00 2C 01 70 11 01 00 00 61 05 00 00 00 00"),
       "a", DocumentValue::kInt32, "5"},
      {"a key past eleven bytes",
       Document("03 2C 0C 00 00 6C 6F 6E 67 65 72 5F 6E 61 6D 65 73 6F 6B"), "longer_names",
       DocumentValue::kString, "ok"},
      {"a null", Document("01 01 00 00 7A"), "z", DocumentValue::kNull, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<DocumentValue> doc = ReadDocument(c.bytes);
    ASSERT_TRUE(doc.has_value());
    const DocumentValue* value = ValueAt(*doc, c.path);
    // Stops the test here on a path not found, since the next lines dereference the pointer.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->Text(), c.text);
  }
}

TEST(Documents, RefusesWhatDoesNotRead) {
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"no end byte", DocumentHex("00 00 06 01 00 00 61 05 00 00 00")},
      {"bytes after the end", Document("06 01 00 00 61 05 00 00 00") + "x"},
      {"type 18", Document("12 01 00 00 61")},
      {"type 0 inside a map", Document("10 12 00 00 6D 00")},
      {"a value cut short", DocumentHex("00 00 06 01 00 00 61 05 00")},
      {"a key cut short", DocumentHex("00 00 03 15")},
      {"a compressed body", DocumentHex("10 00 00")},
      {"nothing", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadDocument(c.bytes).has_value());
  }
}

TEST(Documents, FindsNoValueOffItsPath) {
  const std::optional<DocumentValue> doc =
      ReadDocument(Document("11 C1 0F 00 00 6C 03 02 00 01 00 68 69 03 02 00 01 01 79 6F 00"));
  ASSERT_TRUE(doc.has_value());
  // In turn: an index past the two elements, a name inside an array, a key that is absent, an
  // index that is no number, and a step below a string.
  for (const char* path : {"l[2]", "l.x", "m", "l[x]", "l[1].y"}) {
    EXPECT_EQ(ValueAt(*doc, path), nullptr) << path;
  }
  EXPECT_EQ(ValueAt(*doc, "l")->members.size(), 2u);
}

// A read that names fields of a family gets its document cut down to them, with the lengths of
// the maps on the way written anew: inline in the size byte, or in a byte after it.
TEST(Documents, CutsADocumentDownToTheFieldsOfARead) {
  // {"a":5,"m":{"n":-2,"s":"hi"},"l":["hi","yo"]}
  const std::string a = "06 01 00 00 61 05 00 00 00 ";
  const std::string n = "07 01 00 00 6E FE FF FF FF FF FF FF FF ";
  const std::string s = "03 21 00 01 73 68 69 ";
  const std::string l = "11 C1 0F 00 02 6C 03 02 00 01 00 68 69 03 02 00 01 01 79 6F 00 ";
  // The map's length is 13 bytes of n, 7 of s and the closing 00, which makes 21, or hex 15.
  const std::string doc = Document(a + "10 C1 15 00 01 6D " + n + s + "00 " + l);
  // Keeping s alone leaves 7 + 1 = 8 bytes, so C1 15 shrinks to 81; keeping n alone leaves 14, so
  // the length stays in its own byte as 0E. An element's path keeps the whole array, and an empty
  // path the whole document.
  const struct {
    std::vector<std::string_view> paths;
    std::string expected;  // Empty: nothing kept.
  } kCases[] = {
      {{"m.n"}, Document("10 C1 0E 00 01 6D " + n + "00 ")},
      {{"m.s"}, Document("10 81 00 01 6D " + s + "00 ")},
      {{"a", "m.s", "m.x"}, Document(a + "10 81 00 01 6D " + s + "00 ")},
      {{"m"}, Document("10 C1 15 00 01 6D " + n + s + "00 ")},
      {{"l[1]"}, Document(l)},
      {{"a.x", "m[0]", "zz"}, ""},
      {{"m.n", ""}, doc},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.paths.front());
    const std::optional<std::string> cut = ProjectDocument(doc, c.paths);
    // Paths that match nothing still give a value, an empty string; no value at all means that the
    // document could not be read.
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(*cut, c.expected);
    // An empty string is no document, and ReadDocument refuses it.
    if (!c.expected.empty()) {
      EXPECT_TRUE(ReadDocument(*cut).has_value());
    }
  }
  // A map whose key's length takes a byte of its own, before that of the value.
  const std::string key = "6C 6F 6E 67 65 72 5F 6E 61 6D 65 73 ";  // longer_names
  const std::string longer = Document("10 CC 0C 15 00 00 " + key + n + s + "00 ");
  EXPECT_EQ(ProjectDocument(longer, {"longer_names.n"}),
            Document("10 CC 0C 0E 00 00 " + key + n + "00 "));
  // The 8 bytes left fit the size byte, so CC becomes 8C and the value's length byte goes, while
  // the key's 0C stays.
  EXPECT_EQ(ProjectDocument(longer, {"longer_names.s"}),
            Document("10 8C 0C 00 00 " + key + s + "00 "));
  EXPECT_EQ(ValueAt(*ReadDocument(doc), "m.s")->Text(), "hi");
  EXPECT_FALSE(ProjectDocument(DocumentHex("10 00 00"), {"a"}).has_value());
  // The map claims 21 bytes where one follows.
  EXPECT_FALSE(ProjectDocument(DocumentHex("00 00 10 C1 15 00 01 6D 00"), {"m.n"}).has_value());
}

}  // namespace
}  // namespace vekt::fs::minicluster
