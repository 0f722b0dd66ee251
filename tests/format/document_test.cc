/*
 * Tests the document format against independent references: a std::map for sets, deletes and
 * reads, exact GMP fractions for decimal comparison, and hand-written tables for paths, time
 * marks, field order and casts. The two random document tests change a tree held in an Arena, pass
 * it through Serialize and Parse, and go on checking, so writer and reader are tested together.
 * Each random sequence starts from a fixed seed, so a failure comes back with the same steps.
 */
#include <gmpxx.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>

#include "format/document/decimal.h"
#include "format/document/field_order.h"
#include "format/document/field_path.h"
#include "proto/dbserver.pb.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

TEST(FieldPath, SplitsOrdersAndCovers) {
  // Joins the segment names, each followed by the character that s.next selects: 0 at the end of
  // the path, 1 before a field, 2 before a bracket. So c[03][].d gives "c(", "03(", an empty name
  // with "/", then "d$". The index text keeps its leading zero.
  const auto split = [](const char* path) {
    std::string text;
    JsonFieldNameParser parser(path);
    for (PathSegment s; parser.HasMoreFields();
         text += std::string(s.name.view()) + "$/("[s.next]) {
      if (parser.Next(&s) != 0) return std::string("bad");
    }
    return text;
  };
  EXPECT_EQ(split("a b.c[03][].d"), "a b/c(03(/d$");
  // The last index is 2^32, one more than 32 unsigned bits can hold.
  for (const char* bad : {"a.", ".a", "a..b", "a.[0]", "[0]", "a]", "a[x]", "a[-1]", "a[1", "a[",
                          "a[0]b", "a[4294967296]"}) {
    EXPECT_EQ(split(bad), "bad") << bad;
  }
  // The position in this list is the expected rank, so new entries must go in at the right place.
  // Fields below a come before its elements, indexes compare as numbers (2 before 10), [] follows
  // the numbered elements, and ab follows everything below a.
  const StringRef kAscending[] = {"a", "a.b", "a.z", "a[2]", "a[10]", "a[]", "ab"};
  for (const StringRef& a : kAscending) {
    for (const StringRef& b : kAscending) {
      int order = 0;
      bool covered = false;
      ASSERT_EQ(JsonFieldNameComparator::Compare(a.data(), a.size(), b.data(), b.size(), &order),
                0);
      // Both pointers point into kAscending, so comparing them compares ranks. Only the sign of
      // order counts, not its size.
      EXPECT_TRUE((order <=> 0) == (&a <=> &b));
      ASSERT_EQ(JsonFieldNameComparator::CanIncludeField(a.data(), a.size(), b.data(), b.size(),
                                                         &covered, &order),
                0);
      // A path is covered by itself or by an ancestor that ends at a segment boundary, so a covers
      // a.b and a[2] but not ab. The path a[] covers only itself here, not a[2].
      EXPECT_EQ(covered, a == b || (b == "a" && a != "ab"));
    }
  }
}

TEST(Document, AgreesWithAMapUnderRandomChanges) {
  std::vector<std::string> paths;
  for (const char* top : {"a", "ab", "b", "c", "d", "e", "f"}) {
    for (const char* rest : {"", ".x", ".y", ".z"}) paths.push_back(std::string(top) + rest);
  }
  std::mt19937 random(7);
  Arena arena;
  Document* doc = Document::Alloc(&arena, true, false);
  // Holds scalar leaves only. A path that has become a map because something was set below it has
  // no entry.
  std::map<std::string, int64_t> model;
  for (int step = 0; step < 3000; ++step) {
    const std::string& path = paths[random() % paths.size()];
    const int action = random() % 8;
    // Actions 0 to 2 set, 3 to 5 delete, 6 and 7 serialize. Setting and deleting both drop the
    // path with all below it; the added dot keeps ab when a is removed.
    if (action < 6) {
      std::erase_if(model,
                    [&](auto& e) { return e.first == path || e.first.starts_with(path + "."); });
    }
    if (action < 3) {
      // Setting a.x turns a scalar a into a map, so the model must lose a but keep a.y. For a path
      // without a dot, find gives npos and substr the whole path, which is already gone.
      model.erase(path.substr(0, path.find('.')));
      doc->setInt64(path, model[path] = step);
    } else if (action < 6) {
      // The path is random and often absent, and the delete must return 0 then too.
      ASSERT_EQ(doc->deleteField(path), 0);
    } else if (Document* read = Parse(&arena, Serialize(doc), false); action == 7) {
      // Action 6 drops the parsed copy and goes on with the old tree, which shows that serializing
      // leaves it usable. Action 7 makes the later changes on the parsed tree.
      doc = read;
    }
    for (const std::string& probe : paths) {
      // Steps are never negative, so -1 can only mean that getLong left found alone. It must do so
      // for a missing path and also for one that holds a map.
      int64_t found = -1;
      (void)doc->getLong(probe, &found);
      ASSERT_EQ(found, model.contains(probe) ? model[probe] : -1) << probe << " at " << step;
    }
  }
}

// Paths that run through scalars, arrays and nothing, and some that are malformed.
TEST(Document, AnyChangeLeavesAWritableTree) {
  const StringRef kPaths[] = {"a",         "a.b",   "a.b.c", "a[0]",         "a[1]", "a[3].b",
                              "a[]",       "a[].b", "b",     "b[0][1]",      "c.d",  "a[0].b",
                              "b[0].c[2]", "x..y",  "",      "a[2147483648]"};
  for (int seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    Arena arena;
    Document* doc = Document::Alloc(&arena, true, false);
    for (int step = 0; step < 30; ++step) {
      const StringRef path = kPaths[random() % std::size(kPaths)];
      // Both values are new in each step, so no step hands the tree a value that an earlier one
      // used.
      DocValue* values[] = {Long(&arena, step), Long(&arena, -step)};
      JsonFieldNameParser parser(path);
      auto quiet = std::make_unique<Quiet>();  // Malformed paths are reported.
      switch (random() % 7) {
        case 0:
          // Results of the changes are ignored throughout the switch, since many of these paths
          // cannot be applied. What counts is the tree left behind.
          doc->set(path, values[0]);
          break;
        case 1:
          doc->setDelete(path);
          break;
        case 2:
          (void)doc->deleteField(path);
          break;
        case 3:
          (void)doc->AddElement(&parser, values[0]);
          break;
        case 4:
          doc->setArray(path, values, 2);
          break;
        case 5:
          doc->appendArray(path, values, 1);
          break;
        case 6: {
          Document* nested = Document::Alloc(&arena, random() % 2, random() % 2);
          // The nested document may be a map or an array; "7" serves as a key in the one and as an
          // index in the other.
          nested->setInt64("7", step);
          doc->set(path, nested);
          break;
        }
      }
      // Ends the Quiet object here, so that it spans the change but not the parse and comparison
      // below.
      quiet.reset();
      Document* read = Parse(&arena, Serialize(doc));
      ASSERT_TRUE(read != nullptr && read->Equals(doc)) << path.view() << " " << Text(doc);
    }
  }
}

// What each way of writing marks, along its path: the reducer reads a write from these marks.
TEST(Document, WritesMarkTheirTimes) {
  const char* kCreatedAndUpdated = "@1.0@1.0@0.0";
  const char* kUnmarked = "@0.0@0.0@0.0";
  // A path of n segments gives 2n marks: a.b.c has the root, node a, its map, node b, its map and
  // leaf c, six in all.
  const struct {
    void (*write)(Document*, DocValue*);
    const char* path;
    std::vector<std::string> marks;  // The root, then node and document by turns, then the leaf.
  } kCases[] = {
      {[](Document* d, DocValue* v) { d->set("a.b.c", v); },
       "a.b.c",
       {"@1.0@1.0@1.0", kCreatedAndUpdated, kCreatedAndUpdated, kCreatedAndUpdated,
        kCreatedAndUpdated, kCreatedAndUpdated}},
      {[](Document* d, DocValue*) { d->setDelete("m.x"); },
       "m.x",
       {"@0.0@1.0@0.0", "@0.0@1.0@0.0", kUnmarked, "@0.0@1.0@1.0"}},
      {[](Document* d, DocValue* v) {
         // AddElement takes a parser instead of a path and consumes it, so each call needs a new
         // one.
         JsonFieldNameParser path("z.b");
         ASSERT_EQ(d->AddElement(&path, v), 0);
       },
       "z.b",
       {kCreatedAndUpdated, kCreatedAndUpdated, kUnmarked, "@1.0@1.0@1.0"}},
      {[](Document* d, DocValue* v) { d->appendArray("q", &v, 1); },
       "q[0]",
       {kCreatedAndUpdated, kCreatedAndUpdated, kUnmarked, kCreatedAndUpdated}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Arena arena;
    Document doc(&arena, true, false);
    c.write(&doc, Long(&arena, 1));
    std::vector<std::string> marks = {TimesText(doc)};
    Document* at = &doc;
    JsonFieldNameParser parser(c.path);
    // Walks the written path down the tree and collects marks on the way. If a scalar comes too
    // early, the walk stops and the shorter list fails the comparison at the end.
    for (PathSegment segment; at != nullptr && parser.HasMoreFields();) {
      ASSERT_EQ(parser.Next(&segment), 0);
      // An array is searched by number and a map by name. Index 0 is enough because q[0] is the
      // only array path in the table. The result is a slot among the children, not an array index.
      const int slot = at->IsArray() ? at->FindElement(0)
                                     : at->FindElement(segment.name.data(), segment.name.size());
      ASSERT_GE(slot, 0);
      const DocKeyValue* node = at->GetKeyValueAtIndex(slot);
      marks.push_back(TimesText(*node));
      at = node->GetContainer();
      if (at != nullptr) marks.push_back(TimesText(*at));
    }
    EXPECT_EQ(marks, c.marks);
  }
}

TEST(Document, ArraysAndMarkers) {
  Arena arena;
  Document doc(&arena, true, false);
  DocValue* values[] = {Long(&arena, 10), Long(&arena, 11), Long(&arena, 12)};
  doc.setArray("a", values, 3);
  // Deleting an element does not move the others: 12 stays at a[2] and the child count stays 3.
  // The gap disappears when the document is written, which gives [11,12] below.
  ASSERT_EQ(doc.deleteField("a[0]"), 0);
  EXPECT_EQ(doc.getValue("a[0]"), nullptr);
  EXPECT_EQ(doc.getValue("a[2]"), values[2]);
  EXPECT_EQ(doc.getValue("a[]")->value.v_doc->NumChild(), 3u);
  // A field name looked up in an array finds nothing.
  EXPECT_EQ(doc.getValue("a.b"), nullptr);

  Document rootArray(&arena, true, true);
  // The key is the array index 5. The text shows just [1], but the index survives the round trip,
  // as the lookup of r[5] at the end proves.
  rootArray.setInt64("5", 1);
  doc.set("r", &rootArray);
  doc.setInt64("s", 2);
  // A delete marker cannot go below a scalar, so s remains 2. In contrast, m does not exist yet
  // and is created to hold the marker, printed as #1.
  doc.setDelete("s.through");
  doc.setDelete("m.gone");
  // AddElement appends without looking for an existing z, so two calls give two z fields, each
  // with its own map.
  for (int i = 0; i < 2; ++i) {
    JsonFieldNameParser path("z.b");
    ASSERT_EQ(doc.AddElement(&path, values[0]), 0);
  }
  Document* read = Parse(&arena, Serialize(&doc));
  EXPECT_EQ(Text(read), "{a:[11,12],m:{gone:#1},r:[1],s:2,z:{b:10},z:{b:10}}");
  EXPECT_TRUE(read->HasDeletes());
  EXPECT_NE(read->getValue("r[5]"), nullptr);

  char text[600];
  uint32_t size = 0;
  Parse(&arena, Hex("0 0 02 82 00 00 6F 6B 0"))->ToString(text, sizeof(text), &size, false);
  EXPECT_STREQ(text,
               "numchild 1 :  { \ntype 2, keysize 2, valuesize 0, order 0, key:ok, value: 1 }\n");
}

TEST(FieldOrder, MergesTheVersionsByCreationAndChecksForDuplicates) {
  Arena arena;
  Document merged(&arena, false, false);
  for (const char* key : {"w", "x", "y", "z"}) {
    DocKeyValue* node = DocKeyValue::Alloc(&arena, false);
    node->SetKeyValue(key, 1, Long(&arena, 0));
    // The merge starts with no order set on any node.
    node->setOrderOfField(kUnassignedOrder);
    merged.AppendElement(node, false);
  }
  const TimeAndUniq t5{5}, t7{7}, t9{9};
  // Version A wrote x (order 0, at 5) and y (order 2, at 9); version B wrote z (order 0, at 7).
  PerElemInfo a[] = {{2, 2, &t9}, {1, 0, &t5}};
  PerElemInfo b[] = {{3, 0, &t7}};
  DocInfo versions[] = {{a, 2, 2}, {b, 1, 1}};
  // By creation time x (5) comes first, then z (7), then y (9), giving 0, 1 and 2. The first
  // number in each PerElemInfo is the child's position in merged, so 1 is x and 3 is z.
  UpdateAndMergeOrderOfField(&arena, &merged, versions, 2);
  std::string order;
  for (const DocKeyValue* node : merged.children()) {
    order += std::string(node->key().view()) + std::to_string(node->getOrderOfField()) + " ";
  }
  EXPECT_EQ(order, "w3 x0 y2 z1 ");  // w was in no version, so it comes last.
  EXPECT_EQ(Document::ValidateOrderOfField(&merged), 0);
  EXPECT_EQ(Document::ValidateOrderOfField(nullptr), 0);

  Document outer(&arena, true, false);
  DocValue* list[] = {merged.AsDocValue()};
  outer.setArray("l", list, 1);
  // Gives w the order 0 that x already has. The change comes after merged was put into the list,
  // and validating outer must still see it.
  merged.GetKeyValueAtIndex(0)->setOrderOfField(0);
  EXPECT_EQ(Document::ValidateOrderOfField(&outer), 1);  // A map inside an array.

  char text[600];
  uint32_t size = 0;
  versions[1].ToString(text, sizeof(text), &size);
  EXPECT_STREQ(text, "maxNumElems:1, numElems:1\n\telem[0], index 3, fieldOrder 0\n");
  size = 0;
  // With 511 bytes of room nothing is printed and size stays 0, while 600 is enough.
  versions[1].ToString(text, 511, &size);
  EXPECT_EQ(size, 0u);
}

TEST(DocValue, NumbersAreEqualByValueButNaNOnlyToItself) {
  DocValue byte, real, nan;
  byte.SetInt8(-7);
  real.SetFloat(-7);
  nan.SetDouble(NAN);
  EXPECT_TRUE(byte.Equals(&real));
  EXPECT_FALSE(byte.StronglyEquals(&real));
  // CompareTo returns 0 for NaN against a number, so a result of 0 does not prove equality; Equals
  // has to treat NaN separately.
  EXPECT_EQ(nan.CompareTo(&real), 0);
  EXPECT_FALSE(nan.Equals(&real) || byte.Equals(&nan));
  EXPECT_TRUE(nan.Equals(&nan));
}

TEST(Decimal, AgreesWithGmp) {
  std::mt19937 random(3);
  std::vector<std::pair<Decimal, mpq_class>> numbers;
  for (int i = 0; i < 300; ++i) {
    // Odd rounds use one or two bytes and scales 0 to 2, so equal values with different scales
    // turn up, such as 10 at scale 1 and 1 at scale 0. Even rounds go up to 30 bytes and scale 59.
    std::vector<int8_t> bytes(1 + random() % (i % 2 ? 2 : 30));
    for (int8_t& byte : bytes) byte = std::array<int, 5>{0, -1, 1, 10, int(random())}[random() % 5];
    // The bytes are big-endian two's complement, so a negative first byte extends the sign from
    // -1. For FF 01: -1 * 256 + 255 = -1, then -1 * 256 + 1 = -255.
    mpz_class unscaled = bytes[0] < 0 ? -1 : 0;
    for (const int8_t byte : bytes) unscaled = unscaled * 256 + static_cast<uint8_t>(byte);
    const DecimalValue stored{uint32_t(random() % (i % 2 ? 3 : 60)), 0, uint32_t(bytes.size()),
                              bytes.data()};
    // The bytes end with this pass while numbers lives on, so a Decimal must not depend on them
    // later.
    Decimal decimal(&stored);
    EXPECT_EQ(decimal.AsCStr(),
              (unscaled < 0 ? "-0x" : "0x") + mpz_class(abs(unscaled)).get_str(16));
    mpq_class exact(unscaled, mpz_class("1" + std::string(stored.scale, '0')));
    // GMP compares fractions correctly only in lowest terms.
    exact.canonicalize();
    numbers.emplace_back(decimal, exact);
  }
  for (const auto& [a, exactA] : numbers) {
    for (const auto& [b, exactB] : numbers)
      ASSERT_TRUE((a.CompareTo(&b) <=> 0) == (cmp(exactA, exactB) <=> 0));
  }
  const int8_t one = 1;
  // This is 10 to the power -2147483647. Writing out both numbers at a common scale would take
  // billions of digits, so the comparison has to decide without that.
  const DecimalValue stored{INT32_MAX, 0, 1, &one};
  const Decimal tiny(&stored);
  EXPECT_EQ(Decimal(1).CompareTo(&tiny), 1);
}

TEST(IndexCast, ConvertsInUtcWhateverTheZone) {
  // Sets local time nine hours ahead of UTC, so a cast using local time shows up: 86399999 ms is
  // still day 0 in UTC but already day 1 here.
  setenv("TZ", "JST-9", 1);
  tzset();
  Arena arena;
  // Stores raw bits and then replaces the type, so floating-point inputs must be passed as bit
  // patterns.
  const auto of = [&](FIELDTYPE type, int64_t bits) {
    DocValue* value = Long(&arena, bits);
    value->type = type;
    return value;
  };
  const auto real = [&](double number) {
    return of(FIELD_TYPE_DOUBLE, std::bit_cast<int64_t>(number));
  };
  const auto text = [&](StringRef s) {
    DocValue* value = DocValue::Alloc(&arena);
    value->SetUtf8(&arena, s);
    return value;
  };
  const auto bytes = [&](StringRef s) {
    DocValue* value = DocValue::Alloc(&arena);
    value->SetBinary(&arena, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return value;
  };
  using To = SIndexInfo;
  const struct {
    DocValue* from;
    To::CastType type;
    // Null means that the cast must give no result.
    DocValue* expected;
    // Counts the terminating zero: room for 4 turns abcdef into abc, and 0 gives no result.
    uint32_t capacity = 64;
  } kCases[] = {
      {text("abcdef"), To::STRING, text("abc"), 4},
      {text("a"), To::STRING, nullptr, 0},
      {real(0.1), To::STRING, text("0.1000000000000000")},
      {of(FIELD_TYPE_DATE, 0), To::STRING, text("1970-01-01")},
      {of(FIELD_TYPE_TIME, 3723004), To::STRING, text("01:02:03.004")},
      {of(FIELD_TYPE_TIMESTAMP, -1), To::STRING, text("1969-12-31T23:59:59.999Z")},
      {text(" 4294967297"), To::INT, of(FIELD_TYPE_INT32, 1)},
      {text("42 "), To::LONG, nullptr},
      {real(-2.9), To::INT, of(FIELD_TYPE_INT32, -2)},
      {real(3e9), To::INT, nullptr},
      {real(NAN), To::LONG, nullptr},
      {text("1e3"), To::DOUBLE, real(1000)},
      {of(FIELD_TYPE_BOOL, 1), To::FLOAT, nullptr},
      {text("YES"), To::BOOLEAN, of(FIELD_TYPE_BOOL, 1)},
      {text("2020-02-30"), To::DATE, of(FIELD_TYPE_DATE, 18322)},
      {of(FIELD_TYPE_INT64, 86399999), To::DATE, of(FIELD_TYPE_DATE, 0)},
      {text("10:20"), To::TIME, of(FIELD_TYPE_TIME, 37200000)},
      {text("10:20:30"), To::TIME, nullptr},
      {of(FIELD_TYPE_TIMESTAMP, 86400005), To::TIME, of(FIELD_TYPE_TIME, 5)},
      {text("1970-01-01T00:00:01.5Z"), To::TIMESTAMP, of(FIELD_TYPE_TIMESTAMP, 1005)},
      {of(FIELD_TYPE_DATE, 2), To::TIMESTAMP, of(FIELD_TYPE_TIMESTAMP, 172800000)},
      {of(FIELD_TYPE_TIMESTAMP, 0), To::STRING, text("1970-01"), 8},
      {bytes(StringRef("a\0b", 3)), To::STRING, text("a"), 4},
      {of(FIELD_TYPE_FLOAT, std::bit_cast<int32_t>(1.5f)), To::STRING, text("1.500000")},
      {of(FIELD_TYPE_BOOL, 1), To::STRING, text("true")},
      {text(""), To::INT, of(FIELD_TYPE_INT32, 0)},
      {text("0x10"), To::INT, nullptr},
      {text("Off"), To::BOOLEAN, of(FIELD_TYPE_BOOL, 0)},
      {text("maybe"), To::BOOLEAN, nullptr},
      {real(-0.0), To::BOOLEAN, of(FIELD_TYPE_BOOL, 0)},
      {real(NAN), To::BOOLEAN, of(FIELD_TYPE_BOOL, 1)},
      {bytes("1"), To::BOOLEAN, nullptr},
      {text("2020-02-01T00"), To::DATE, nullptr},
      {text("10:20:30.400"), To::TIME, of(FIELD_TYPE_TIME, 37230400)},
      {of(FIELD_TYPE_DATE, 9), To::TIME, of(FIELD_TYPE_TIME, 0)},
      // The calendar gives -1 for this second, which is also its failure.
      {text("1969-12-31T23:59:59.000Z"), To::TIMESTAMP, nullptr},
      {text("1970-01-01T00:00:01.500"), To::TIMESTAMP, nullptr},
      {bytes("1970-01-01T00:00:02.000Z"), To::TIMESTAMP, of(FIELD_TYPE_TIMESTAMP, 2000)},
      {of(FIELD_TYPE_TIME, 5), To::TIMESTAMP, nullptr},
      {of(FIELD_TYPE_INTERVAL, 5), To::LONG, nullptr},
      {of(FIELD_TYPE_INT32, 5), To::INTERVAL, nullptr},
      {of(FIELD_TYPE_NULL, 0), To::DATE, of(FIELD_TYPE_NULL, 0)},
      {of(FIELD_TYPE_NULL, 0), To::SHORT, nullptr},
  };
  // Some rows follow from arithmetic: February 30, 2020 runs over to March 1, day 18322, and 10:20
  // is 37200 seconds, stored as milliseconds.
  for (const auto& c : kCases) {
    DocKeyValue node(&arena, false);
    node.SetValue(c.from);
    const DocValue* result = node.CastTo(c.type, c.capacity, &arena);
    EXPECT_TRUE(c.expected ? c.expected->StronglyEquals(result) : !result) << &c - kCases;
  }
  DocKeyValue node(&arena, false);
  node.SetValue(of(FIELD_TYPE_INT32, 7));
  EXPECT_EQ(node.CastTo(To::INT, 64, &arena), node.GetValue());  // Its own value, not a copy.
}

}  // namespace
}  // namespace vekt::fs
