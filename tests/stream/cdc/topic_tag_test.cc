// Topic tags as stored in topic rows, decoded into the tag message: the writer's own layout read
// back equal under seeded tags, and a table of tags that are incomplete or malformed.

#include "stream/cdc/topic_tag.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <utility>

#include "base/arena.h"
#include "format/in_arena.h"
#include "proto/dbserver.pb.h"
#include "proto/runnelserver.pb.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

// Values of a document, all in one arena.
class Values {
 public:
  explicit Values(Arena* arena) : arena_(arena) {}

  DocValue* Str(const std::string& text) {
    DocValue* value = DocValue::Alloc(arena_);
    // The bytes are copied into the arena first, because the StringRef only points at them and the
    // caller's string is often a temporary that ends with the statement. The length is passed
    // along, so an empty text still gives a string value.
    value->SetUtf8(arena_,
                   StringRef(CopyBytesToArena(arena_, text.data(), text.size()), text.size()));
    return value;
  }
  // Long and Int differ in the stored type, not only in width, and the decoder tells them apart: a
  // version of Long(1) is read, while Int(1) makes the whole tag unusable.
  DocValue* Long(int64_t number) {
    DocValue* value = DocValue::Alloc(arena_);
    value->SetInt64(number);
    return value;
  }
  DocValue* Int(int32_t number) {
    DocValue* value = DocValue::Alloc(arena_);
    value->SetInt32(number);
    return value;
  }
  DocValue* Bool(bool flag) {
    DocValue* value = DocValue::Alloc(arena_);
    value->SetBool(flag);
    return value;
  }
  // An empty list gives an empty map, which is a usable tag, unlike a null pointer passed to
  // Stored, which leaves the tag out. The field names are literals in these tests, so they outlive
  // the call.
  DocValue* Map(std::initializer_list<std::pair<const char*, DocValue*>> fields) {
    Document* map = Document::Alloc(arena_, false, false);
    for (const auto& [name, value] : fields) map->set(StringRef(name), value);
    return map->AsDocValue();
  }
  DocValue* Arr(const std::vector<DocValue*>& elements) {
    // An array value is made by way of a document: the elements are set as the field "a" of a
    // holder, and "a[]" reads that field back as one value that can be placed elsewhere.
    Document* holder = Document::Alloc(arena_, false, false);
    // setArray wants a pointer to mutable elements, which a const vector does not give, hence the
    // copy of the pointers. The values themselves are shared.
    std::vector<DocValue*> copy = elements;
    holder->setArray("a", copy.data(), static_cast<int>(copy.size()));
    return holder->getValue("a[]");
  }

  // The tag as a reader of the topic row gets it: stored and read back.
  Document* Stored(DocValue* tag) {
    Document* topic = Document::Alloc(arena_, true, false);
    // This field gives the row some content even when there is no tag to store.
    topic->set("topicUniq", int64_t{7});
    // Null means that the row has no tag field, not that it has one with a null value.
    if (tag != nullptr) topic->set("tag", tag);
    return Parse(arena_, Serialize(topic));
  }

 private:
  // Borrowed from the test. The values and documents made here live in it, so it has to outlive
  // every use of them.
  Arena* arena_;
};

// The tag message in a line.
std::string Summary(const RunnelTopicMetaEntryTag& tag) {
  std::string text;
  // Upstream fields are printed only if they are set, so a skipped field can be told from one that
  // was read as 0 or false: "mv=0" means that a false was stored. An upstream message that is
  // present but empty would print "up{} ", so an expected "" also proves that none was created.
  if (tag.has_upstreamdesc()) {
    const TableUpstreamDesc& u = tag.upstreamdesc();
    text += "up{";
    if (u.has_clustername()) text += "c=" + u.clustername() + " ";
    if (u.has_tablepath()) text += "p=" + u.tablepath() + " ";
    if (u.has_tableuuid()) text += "u=" + u.tableuuid() + " ";
    if (u.has_ispaused()) text += "paused=" + std::to_string(u.ispaused()) + " ";
    if (u.has_idx()) text += "idx=" + std::to_string(u.idx()) + " ";
    if (u.has_replicaidxinupstream()) text += "r=" + std::to_string(u.replicaidxinupstream()) + " ";
    if (u.has_multiversion()) text += "mv=" + std::to_string(u.multiversion()) + " ";
    text += "} ";
  }
  for (const ColumnFamily& f : tag.srccolumnfamilymap()) {
    // A family without a path shows "-", as in "cf1:a:-" for id 1 and name "a".
    text += "cf" + std::to_string(f.id()) + ":" + f.name() + ":" +
            (f.has_jsonpath() ? f.jsonpath() : "-") + " ";
  }
  if (tag.has_cdcinfo()) {
    const CDCInfo& c = tag.cdcinfo();
    // Unlike the upstream fields, these three are printed whether set or not. Settings that were
    // given up at the version therefore read "v=0 p=1 n=1", which are the values of untouched
    // fields.
    text += "cdc{v=" + std::to_string(c.version()) + " p=" + std::to_string(c.prevdatatype()) +
            " n=" + std::to_string(c.newdatatype());
    for (const Qualifier& q : c.includefields()) {
      text += " f" + std::to_string(q.family()) + "[";
      // The comma follows each name instead of separating them, so empty names stay visible: the
      // names q"1 and "" give "f4[q"1,,]", while no names give "f3[]".
      for (const std::string& name : q.qualifiers()) text += name + ",";
      text += "]";
    }
    text += "}";
  }
  return text;
}

// Each case fixes both the decoder's answer and what it leaves in the message, since a refused tag
// keeps the parts read before the bad one. The upstream is read first, then the families, then the
// settings. With an upstream but no family ids the decoder stops early and still answers true;
// without an upstream it passes over the families and goes on to the settings.
TEST(TopicTag, IncompleteAndMalformedTags) {
  const RunnelMetaDecoder decoder(&RunnelInternalDefaults::default_instance());
  Arena arena;
  Values v(&arena);
  // The lambdas build new values at each call, so no two cases share a value in the arena.
  const auto upstream = [&] { return v.Map({{"clusterName", v.Str("c1")}}); };
  // The smallest complete settings: the three numbers are longs and both data types lie within 1
  // to 4. The include fields may be left out.
  const auto cdc = [&] {
    return v.Map({{"version", v.Long(1)}, {"prevDataType", v.Long(2)}, {"newDataType", v.Long(4)}});
  };
  // Two names go with two ids by position. The decoder refuses lists of different lengths, such as
  // two ids with three names or with one path.
  const auto twoNames = [&] { return v.Arr({v.Str("a"), v.Str("b")}); };
  const auto twoIds = [&] { return v.Arr({v.Long(1), v.Long(2)}); };
  // Upstream fields are treated leniently and the rest strictly. An upstream idx stored as an int
  // is passed over and the tag stays usable, while a family id that is a string makes the tag
  // unusable. A long idx keeps its low 32 bits, so 0x100000002 becomes 2, and multiversion may be
  // a long as well as a bool.
  const struct {
    const char* what;
    // Null stands for a row without a tag field.
    DocValue* tag;
    bool usable;
    // Either the word "untouched", when the decoder must return before it clears the message, or
    // the exact Summary of what it leaves. For a new data type of 5, "cdc{v=1 p=3 n=1}" shows that
    // the version and the previous type were kept and the new type was not set.
    std::string decoded;
  } kCases[] = {
      {"no tag", nullptr, false, "untouched"},
      {"a string", v.Str("x"), false, "untouched"},
      {"an array", v.Arr({v.Long(1)}), false, "untouched"},
      {"an empty map", v.Map({}), true, ""},
      {"families without upstream are not read",
       v.Map(
           {{"columnFamilyIds", twoIds()}, {"columnFamilyNames", twoNames()}, {"cdcInfo", cdc()}}),
       true, "cdc{v=1 p=2 n=4}"},
      {"no family ids: settings are not read",
       v.Map({{"upstreamDesc", v.Map({})}, {"cdcInfo", cdc()}}), true, ""},
      {"upstream of empty strings",
       v.Map({{"upstreamDesc", v.Map({{"clusterName", v.Str("")}, {"tablePath", v.Str("")}})},
              {"columnFamilyIds", v.Arr({})},
              {"columnFamilyNames", v.Arr({})}}),
       true, ""},
      {"upstream fields of other types pass",
       v.Map({{"upstreamDesc", v.Map({{"tablePath", v.Long(1)},
                                      {"idx", v.Int(3)},
                                      {"isPaused", v.Long(1)},
                                      {"tableUuid", v.Str("u")}})},
              {"columnFamilyIds", v.Arr({})},
              {"columnFamilyNames", v.Arr({})}}),
       true, "up{u=u } "},
      {"multiversion as a long",
       v.Map({{"upstreamDesc", v.Map({{"multiversion", v.Long(1)}, {"idx", v.Long(0x100000002)}})},
              {"columnFamilyIds", v.Arr({})},
              {"columnFamilyNames", v.Arr({})}}),
       true, "up{idx=2 mv=1 } "},
      {"multiversion as a long 0",
       v.Map({{"upstreamDesc", v.Map({{"multiversion", v.Long(0)}, {"isPaused", v.Bool(true)}})},
              {"columnFamilyIds", v.Arr({})},
              {"columnFamilyNames", v.Arr({})}}),
       true, "up{paused=1 mv=0 } "},
      {"upstream not a map", v.Map({{"upstreamDesc", v.Long(1)}}), false, ""},
      {"two ids, three names",
       v.Map({{"upstreamDesc", upstream()},
              {"columnFamilyIds", twoIds()},
              {"columnFamilyNames", v.Arr({v.Str("a"), v.Str("b"), v.Str("c")})}}),
       false, "up{c=c1 } "},
      {"ids without names", v.Map({{"upstreamDesc", upstream()}, {"columnFamilyIds", twoIds()}}),
       false, "up{c=c1 } "},
      {"two families without paths",
       v.Map({{"upstreamDesc", upstream()},
              {"columnFamilyIds", twoIds()},
              {"columnFamilyNames", twoNames()},
              {"cdcInfo", cdc()}}),
       true, "up{c=c1 } cf1:a:- cf2:b:- cdc{v=1 p=2 n=4}"},
      {"one path for two families",
       v.Map({{"upstreamDesc", upstream()},
              {"columnFamilyIds", twoIds()},
              {"columnFamilyNames", twoNames()},
              {"columnFamilyJsonPaths", v.Arr({v.Str("a")})}}),
       false, "up{c=c1 } "},
      {"an id that is a string",
       v.Map({{"upstreamDesc", upstream()},
              {"columnFamilyIds", v.Arr({v.Str("1")})},
              {"columnFamilyNames", v.Arr({v.Str("a")})}}),
       false, "up{c=c1 } "},
      {"a name that is a number",
       v.Map({{"upstreamDesc", upstream()},
              {"columnFamilyIds", v.Arr({v.Int(1)})},
              {"columnFamilyNames", v.Arr({v.Long(1)})}}),
       false, "up{c=c1 } "},
      {"a path that is a map",
       v.Map({{"upstreamDesc", upstream()},
              {"columnFamilyIds", v.Arr({v.Int(1)})},
              {"columnFamilyNames", v.Arr({v.Str("a")})},
              {"columnFamilyJsonPaths", v.Arr({v.Map({})})}}),
       false, "up{c=c1 } "},
      {"settings not a map", v.Map({{"cdcInfo", v.Arr({})}}), false, ""},
      {"version stored as an int",
       v.Map({{"cdcInfo", v.Map({{"version", v.Int(1)},
                                 {"prevDataType", v.Long(2)},
                                 {"newDataType", v.Long(2)}})}}),
       false, "cdc{v=0 p=1 n=1}"},
      {"previous data type 0",
       v.Map({{"cdcInfo", v.Map({{"version", v.Long(1)},
                                 {"prevDataType", v.Long(0)},
                                 {"newDataType", v.Long(2)}})}}),
       false, "cdc{v=1 p=1 n=1}"},
      {"new data type 5",
       v.Map({{"cdcInfo", v.Map({{"version", v.Long(1)},
                                 {"prevDataType", v.Long(3)},
                                 {"newDataType", v.Long(5)}})}}),
       false, "cdc{v=1 p=3 n=1}"},
      {"no new data type",
       v.Map({{"cdcInfo", v.Map({{"version", v.Long(1)}, {"prevDataType", v.Long(3)}})}}), false,
       "cdc{v=1 p=3 n=1}"},
      {"include fields an empty array",
       v.Map({{"cdcInfo", v.Map({{"version", v.Long(9)},
                                 {"prevDataType", v.Long(1)},
                                 {"newDataType", v.Long(4)},
                                 {"includeFields", v.Arr({})}})}}),
       true, "cdc{v=9 p=1 n=4}"},
      {"include fields a string",
       v.Map({{"cdcInfo", v.Map({{"version", v.Long(9)},
                                 {"prevDataType", v.Long(1)},
                                 {"newDataType", v.Long(4)},
                                 {"includeFields", v.Str("x")}})}}),
       true, "cdc{v=9 p=1 n=4}"},
      {"a family without qualifiers",
       v.Map({{"cdcInfo",
               v.Map({{"version", v.Long(9)},
                      {"prevDataType", v.Long(1)},
                      {"newDataType", v.Long(4)},
                      {"includeFields",
                       v.Arr({v.Map({{"family", v.Long(3)}}),
                              v.Map({{"family", v.Long(4)},
                                     {"qualifiers", v.Arr({v.Str("q\"1"), v.Str("")})}})})}})}}),
       true, "cdc{v=9 p=1 n=4 f3[] f4[q\"1,,]}"},
      {"an include field that is no map",
       v.Map({{"cdcInfo", v.Map({{"version", v.Long(9)},
                                 {"prevDataType", v.Long(1)},
                                 {"newDataType", v.Long(4)},
                                 {"includeFields", v.Arr({v.Long(3)})}})}}),
       false, "cdc{v=9 p=1 n=4}"},
      {"a family id stored as an int",
       v.Map({{"cdcInfo", v.Map({{"version", v.Long(9)},
                                 {"prevDataType", v.Long(1)},
                                 {"newDataType", v.Long(4)},
                                 {"includeFields", v.Arr({v.Map({{"family", v.Int(3)}})})}})}}),
       false, "cdc{v=9 p=1 n=4 f0[]}"},
      {"a qualifier that is a number",
       v.Map({{"cdcInfo",
               v.Map({{"version", v.Long(9)},
                      {"prevDataType", v.Long(1)},
                      {"newDataType", v.Long(4)},
                      {"includeFields", v.Arr({v.Map({{"family", v.Long(3)},
                                                      {"qualifiers", v.Arr({v.Long(1)})}})})}})}}),
       false, "cdc{v=9 p=1 n=4 f3[]}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RunnelTopicMetaEntryTag tag;
    // An entry left over from earlier use. It has to survive when the row has no tag or the tag is
    // not a map, and has to be gone in the other cases, where it would show up in the Summary.
    tag.add_srccolumnfamilymap()->set_name("untouched");
    Document* stored = v.Stored(c.tag);
    // A row that does not parse back ends the test here, since the decoder would otherwise be
    // judged on a null row.
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(decoder.ExtractRunnelTopicMetaEntryTag(stored, &tag), c.usable);
    // Here only the count is compared, because the leftover entry is not part of the expected
    // text.
    if (c.decoded == "untouched") {
      EXPECT_EQ(tag.srccolumnfamilymap_size(), 1);
    } else {
      EXPECT_EQ(Summary(tag), c.decoded);
    }
  }
  RunnelTopicMetaEntryTag tag;
  // The cast picks the overload that takes a DocValue, where the loop passed a Document. A null
  // value is refused instead of being followed.
  EXPECT_FALSE(decoder.ExtractRunnelTopicMetaEntryTag(static_cast<const DocValue*>(nullptr), &tag));
}

// The topic-row writer's layout of a tag.
DocValue* WriteTag(Values& v, Arena* arena, const RunnelTopicMetaEntryTag& tag) {
  Document* out = Document::Alloc(arena, false, false);
  // With no families the three lists are left out altogether, and a reader that finds an upstream
  // but no ids then skips the settings too.
  if (tag.srccolumnfamilymap_size() > 0) {
    // Parallel lists: position i in each describes the same family.
    std::vector<DocValue*> ids, names, paths;
    bool hasPaths = false;
    for (const ColumnFamily& f : tag.srccolumnfamilymap()) {
      ids.push_back(v.Long(f.id()));
      names.push_back(v.Str(f.name()));
      // A path is pushed even for a family that has none, as an empty string, so that the list
      // keeps the length of the ids if it is written at all.
      paths.push_back(v.Str(f.jsonpath()));
      hasPaths |= f.has_jsonpath();
    }
    out->set("columnFamilyIds", v.Arr(ids));
    out->set("columnFamilyNames", v.Arr(names));
    // The list of paths is optional as a whole. It is written once at least one family has a path.
    if (hasPaths) out->set("columnFamilyJsonPaths", v.Arr(paths));
  }
  if (tag.has_upstreamdesc()) {
    const TableUpstreamDesc& u = tag.upstreamdesc();
    Document* up = Document::Alloc(arena, false, false);
    // Only set fields are written, so that an unset field is also unset after reading and the two
    // messages can be compared byte for byte.
    if (u.has_clustername()) up->set("clusterName", v.Str(u.clustername()));
    if (u.has_tablepath()) up->set("tablePath", v.Str(u.tablepath()));
    if (u.has_tableuuid()) up->set("tableUuid", v.Str(u.tableuuid()));
    if (u.has_ispaused()) up->set("isPaused", v.Bool(u.ispaused()));
    // The index is widened to a long, because the decoder passes over an idx stored as an int and
    // the field would be lost.
    if (u.has_idx()) up->set("idx", v.Long(u.idx()));
    if (u.has_replicaidxinupstream())
      up->set("replicaIdxInUpstream", v.Long(u.replicaidxinupstream()));
    if (u.has_multiversion()) up->set("multiversion", v.Bool(u.multiversion()));
    out->set("upstreamDesc", up->AsDocValue());
  }
  if (tag.has_cdcinfo()) {
    const CDCInfo& c = tag.cdcinfo();
    Document* cdc = Document::Alloc(arena, false, false);
    // These three have to be longs. A version stored as an int is refused.
    cdc->set("version", v.Long(c.version()));
    cdc->set("prevDataType", v.Long(c.prevdatatype()));
    cdc->set("newDataType", v.Long(c.newdatatype()));
    std::vector<DocValue*> fields;
    for (const Qualifier& q : c.includefields()) {
      Document* field = Document::Alloc(arena, false, false);
      field->set("family", v.Long(q.family()));
      std::vector<DocValue*> names;
      for (const std::string& name : q.qualifiers()) names.push_back(v.Str(name));
      // A family without names gets no "qualifiers" field at all, which the decoder reads as an
      // empty list.
      if (!names.empty()) field->set("qualifiers", v.Arr(names));
      fields.push_back(field->AsDocValue());
    }
    // Left out when there are none. The decoder accepts settings with no such field.
    if (!fields.empty()) cdc->set("includeFields", v.Arr(fields));
    out->set("cdcInfo", cdc->AsDocValue());
  }
  return out->AsDocValue();
}

// Random tags go through WriteTag, storage and the decoder, and have to come back unchanged. The
// generator therefore keeps to tags that the layout can carry: an upstream that is not empty,
// texts of at least one byte, and data types from 1 to 4.
TEST(TopicTag, WrittenTagsReadBackEqual) {
  const RunnelMetaDecoder decoder(&RunnelInternalDefaults::default_instance());
  for (uint32_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    // One generator per seed, so a failing seed can be run alone and gives the same tag.
    std::mt19937 random(seed);
    const auto text = [&] {
      // One to six bytes. An empty text would not survive, since the decoder leaves empty upstream
      // strings unset.
      std::string bytes(1 + random() % 6, ' ');
      // Values from 1 to 255, so the texts hold control characters and bytes above 0x7f but no
      // NUL.
      for (char& c : bytes) c = static_cast<char>(1 + random() % 255);
      return bytes;
    };
    RunnelTopicMetaEntryTag tag;
    TableUpstreamDesc* u = tag.mutable_upstreamdesc();
    // The cluster name is set for each seed and the other fields by chance. Without any field the
    // upstream would be read back as absent and the comparison would fail.
    u->set_clustername(text());
    if (random() % 2) u->set_tablepath(text());
    if (random() % 2) u->set_tableuuid(text());
    if (random() % 2) u->set_ispaused(random() % 2);
    if (random() % 2) u->set_idx(random());
    if (random() % 2) u->set_replicaidxinupstream(random());
    if (random() % 2) u->set_multiversion(random() % 2);
    // Drawn once per tag, so that all families have paths or none has. In a mixed tag WriteTag
    // would store an empty path for a family without one.
    const bool paths = random() % 2;
    // Zero to three families; n is drawn once, before the loop starts.
    for (uint32_t i = 0, n = random() % 4; i < n; ++i) {
      ColumnFamily* f = tag.add_srccolumnfamilymap();
      // The full range of 32 bits, negative ids included, which have to survive being stored as
      // longs.
      f->set_id(static_cast<int32_t>(random()));
      f->set_name(text());
      if (paths) f->set_jsonpath(text());
    }
    // Settings are drawn for about three in four of the tags with families. A tag with an upstream
    // and no families would lose them in reading.
    if (tag.srccolumnfamilymap_size() > 0 && random() % 4 != 0) {
      CDCInfo* c = tag.mutable_cdcinfo();
      c->set_version(static_cast<int32_t>(random()));
      // Gives 1 to 4. The table above shows 0 and 5 being refused.
      c->set_prevdatatype(static_cast<CDCDataType>(1 + random() % 4));
      c->set_newdatatype(static_cast<CDCDataType>(1 + random() % 4));
      for (uint32_t i = 0, n = random() % 3; i < n; ++i) {
        Qualifier* q = c->add_includefields();
        q->set_family(static_cast<int32_t>(random()));
        // Zero to two names, so fields with and without a stored "qualifiers" list both occur.
        for (uint32_t j = 0, m = random() % 3; j < m; ++j) q->add_qualifiers(text());
      }
    }
    // Declared before the values that point into it, and new for each seed, so memory does not
    // pile up over the 200 rounds.
    Arena arena;
    Values v(&arena);
    RunnelTopicMetaEntryTag back;
    ASSERT_TRUE(decoder.ExtractRunnelTopicMetaEntryTag(v.Stored(WriteTag(v, &arena, tag)), &back));
    // Without families the settings are not read.
    if (tag.srccolumnfamilymap_size() == 0) tag.clear_cdcinfo();
    // The Summary is compared first because its failure can be read; the serialized bytes then
    // cover whatever the Summary leaves out, such as whether a settings field is set.
    EXPECT_EQ(Summary(back), Summary(tag));
    EXPECT_EQ(back.SerializeAsString(), tag.SerializeAsString());
  }
}

TEST(TopicTag, VocabularyAndDefaults) {
  const RunnelInternalDefaults& v = RunnelInternalDefaults::default_instance();
  // Joined into one string, so that one failure shows all four names together.
  EXPECT_EQ(v.cfmessages() + "," + v.cftopicmeta() + "," + v.cfcursors() + "," + v.cffeedassigns(),
            "default,topicMeta,cursors,partitionAssigns");
  EXPECT_EQ(v.ftopictagcdcinfoincludefieldsqualifers(), "qualifiers");
  EXPECT_EQ(v.ftopictagupstreamdescmultiversion(), "multiversion");
  // Settings read from no bytes at all hold no images.
  CDCInfo empty;
  // An empty input parses only if the message has no required fields, and it leaves both data
  // types unset, so the getters below return their defaults.
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.prevdatatype(), CDT_NONE);
  EXPECT_EQ(empty.newdatatype(), CDT_NONE);
}

}  // namespace
}  // namespace vekt::fs
