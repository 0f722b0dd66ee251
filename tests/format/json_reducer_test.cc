/*
 * Merges small document histories and compares the text of the result with what the history should
 * leave. Write turns a script into the stored bytes of one version, Merge hands a list of such
 * versions to the reducer from the newest to the oldest, and the tests look at the document that
 * comes back. Later tests feed the same path with ties, callbacks, random scripts and damaged
 * bytes, and compare partial reads of a large document with its full decode. A reducer is reused
 * between merges, but each Init sets it up anew and drops its callbacks, so AddCallback has to
 * follow Init.
 */
#include "format/rowcol/json_reducer.h"

#include <deque>
#include <random>

#include "format/document/partial_reader.h"
#include "format/document/row_index.h"
#include "format/rowcol/encoder.h"
#include "format/rowcol/partial_read.h"
#include "format/switches.h"
#include "tests/format/support.h"

namespace vekt::fs {
namespace {

// What a client sends: "put" replaces the document, "new" creates it without replacing, and "mod"
// changes it; then path=n sets, path=[ sets an array of maps, path+n appends, -path deletes.
// "del" deletes the document.
std::string Write(const std::string& script) {
  Arena arena;
  Document doc(&arena, true, false);
  std::istringstream in(script);
  std::string verb;
  in >> verb;
  // The verb is already out of the stream, so this collects only the steps: "put a=1 m.x=1" leaves
  // "a=1" and "m.x=1".
  std::deque<std::string> steps{std::istream_iterator<std::string>(in), {}};
  // Each view covers a whole string in steps, so it ends in a null character, on which atoi relies
  // below.
  for (const std::string_view step : steps) {
    // A delete such as -a has neither sign, so at is npos and path is the whole step. The delete
    // branch comes first and uses neither of them.
    const size_t at = step.find_first_of("=+");
    const StringRef path = step.substr(0, at);
    if (step[0] == '-') {
      doc.setDelete(step.substr(1));
    } else if (step[at + 1] == '[') {
      // Element i holds i in all its fields, so element 1 reads {b:{c:1,d:1},e:1}. This makes it
      // visible in the results which elements survived.
      DocValue* maps[3];
      for (int i = 0; i < 3; ++i) {
        Document* map = Document::Alloc(&arena, false, false);
        for (const char* field : {"b.c", "b.d", "e"}) map->setInt64(field, i);
        maps[i] = map->AsDocValue();
      }
      doc.setArray(path, maps, 3);
    } else if (DocValue* value = Long(&arena, atoi(&step[at + 1])); step[at] == '=') {
      doc.set(path, value);
    } else {
      doc.appendArray(path, &value, 1);
      // Appending creates nothing. A path that a lookup cannot follow is left as set.
      if (DocKeyValue* kv = doc.GetKeyValueAtPath(path.data(), path.size())) kv->ResetCreateTime();
    }
  }
  // The default times go in first, since setting them later would undo the marks. Then put marks
  // all three times, new marks create and update, del marks update and delete, and mod marks the
  // update alone. The marks carry no clock value; Merge supplies that.
  doc.SetTimes({});
  doc.SetUpdateTimeValid();
  if (verb == "put" || verb == "new") doc.SetCreateTimeValid();
  if (verb == "put" || verb == "del") doc.SetDeleteTimeValid();
  return Serialize(&doc);
}

// Version i is written at 10 * (i + 1), unless its bytes have a row time.
Document* Merge(Arena* arena, JsonRCRV2& reducer, const std::vector<std::string>& versions) {
  // The three lists run in parallel. The loop counts down, so the newest version comes first:
  // three versions get the times 30, 20 and 10.
  std::vector<const char*> bufs;
  std::vector<size_t> lens;
  std::vector<RowColTime> times;
  for (size_t i = versions.size(); i-- > 0;) {
    // The copy lives as long as the arena, while the caller's strings may be temporaries, so a
    // result that refers to its input stays valid.
    bufs.push_back(CopyBytesToArena(arena, versions[i].data(), versions[i].size()));
    lens.push_back(versions[i].size());
    times.emplace_back(10 * (i + 1), 0, 0, 0);
  }
  return reducer.ReduceJson(arena, bufs.size(), bufs.data(), lens.data(), times.data());
}

TEST(JsonReducer, MergesHistories) {
  // Histories are listed from the oldest, an empty projection asks for the whole document, and "-"
  // stands for no document. With versions at 10, 20 and 30 and an expiry of 25, a ttl of 10 loses
  // a, written at 10, but keeps b, written at 20; a ttl of 20 keeps both. With an expiry of 15 and
  // no ttl, the put at 10 is gone, and the mod at 20 cannot make a document by itself.
  const struct {
    std::vector<std::string> history;
    const char* expected;
    std::vector<const char*> projection;
    int64_t expiry = 0;
    int ttl = 0;
  } kCases[] = {
      {{"put a=1 m.x=1", "mod a=2 m.y=2"}, "{a:2,m:{x:1,y:2}}"},
      {{"put a=1", "put b=2"}, "{b:2}"},
      {{"put a=1", "del"}, "-"},
      {{"put a=1", "del", "new b=2"}, "{b:2}"},
      {{"mod a=1"}, "-"},
      {{"put a=1 b=1", "mod -a"}, "{b:1}"},
      {{"put m.x=1", "mod -m", "mod m.y=3"}, "{m:{y:3}}"},
      {{"put m.x=1 m.y=1", "mod -m.x"}, "{m:{y:1}}"},
      {{"put a.x=1", "mod a=2"}, "{a:2}"},
      {{"put a.x=1", "mod a=2", "mod a.y=3"}, "{a:{y:3}}"},
      {{"put a=[", "mod a+7", "mod a+8"},
       "{a:[{b:{c:0,d:0},e:0},{b:{c:1,d:1},e:1},{b:{c:2,d:2},e:2},7,8]}"},
      {{"put a=1 b=1", "mod a+7"}, "{b:1}"},
      {{"put a=1", "mod b=2"}, "-", {}, 15},
      {{"put a=1", "mod b=2", "new c=3"}, "{b:2,c:3}", {}, 25, 10},
      {{"put a=1", "mod b=2", "new c=3"}, "{a:1,b:2,c:3}", {}, 25, 20},
      {{"put a=[ z=1"}, "{a:[{b:{c:2,d:2},e:2}]}", {"a[2]"}},
      {{"put a=[", "mod a+7"}, "{a:[7]}", {"a[3]"}},
      {{"put a=["}, "{a:[{e:0},{e:1},{e:2}]}", {"a[].e"}},
      {{"put a=["}, "{a:[{b:{c:0,d:0}},{b:{c:1,d:1}},{b:{c:2,d:2}}]}", {"a[].b", "a[1].b.c"}},
      {{"put a.e=1 a.f=1 s=1"}, "{a:{e:1}}", {"a[].e", "s.in", "none"}},
  };
  for (auto c : kCases) {
    SCOPED_TRACE(c.history.back() + " -> " + c.expected);
    Arena arena;
    std::vector<std::string> versions;
    for (const auto& script : c.history) versions.push_back(Write(script));
    std::vector<size_t> lens;
    for (const char* path : c.projection) lens.push_back(strlen(path));
    JsonRCRV2 reducer;
    reducer.InitReducerOnly(c.expiry, 0, lens.size(), c.projection.data(), lens.data(), false,
                            c.ttl, true, true, false);
    EXPECT_EQ(Text(Merge(&arena, reducer, versions)), c.expected);

    // The same after a compaction that kept the deletes.
    JsonRCRV2 compaction;
    // Folds the whole history into one version without the projection, which the first reducer
    // then applies to the compacted form.
    compaction.InitWithoutProjection(0, 0, true, 0, true, false, false);
    Document* compacted = Merge(&arena, compaction, versions);
    // Without a compacted document there is nothing to store, and the cases with an expiry are
    // checked on the separate versions only.
    if (compacted == nullptr || c.expiry != 0) continue;
    // Unless somebody watches, a lone version is passed through as it is.
    reducer.AddCallback(nullptr, nullptr, nullptr, nullptr, nullptr);
    // The full times are stored along with the document. Merge would date a lone version 10 if its
    // bytes had no time of their own.
    EXPECT_EQ(Text(Merge(&arena, reducer, {Serialize(compacted, true)})), c.expected);
  }
}

TEST(JsonReducer, TiesOrderAndDeletedElements) {
  Arena arena;
  JsonRCRV2 reducer;
  reducer.InitWithoutProjection(0, 0, false, 0, true, true, false);
  const TimeAndUniq time{10};
  Document* tied[] = {Parse(&arena, Write("new a=5 b=1"), false, &time),
                      Parse(&arena, Write("new a=3 b.x=1"), false, &time)};
  // Neither input wins as a whole: a comes from the first, while for b the map in the second beats
  // the number in the first.
  EXPECT_EQ(Text(reducer.Reduce(&arena, 2, tied, nullptr, nullptr)), "{a:5,b:{x:1}}");

  // A changed field keeps its place and a new one goes to the end: z stays first although the
  // newer version sets it, m follows, and a comes last.
  Document* merged = Merge(&arena, reducer, {Write("put z=1 m=1"), Write("mod a=2 z=2")});
  std::string order;
  for (uint32_t i = 0; i < 3; ++i) order += merged->GetKeyValueAtOrderIndex(i)->key().view();
  EXPECT_EQ(order, "zma");

  Document* doc = Parse(&arena, Write("put a=["), true, &time);
  // The delete at 11 is newer than the document's 10, so element 0 is gone from the result. The
  // other two close up, unlike a hole left in an array, and the projection keeps only their e.
  doc->getArrayDoc("a")->GetKeyValueAtIndex(0)->SetDeleteTime({11});
  const char* path = "a[].e";
  size_t len = strlen(path);
  reducer.InitReducerOnly(0, 0, 1, &path, &len, false, 0, false, true, false);
  EXPECT_EQ(Text(reducer.Reduce(&arena, 1, &doc, nullptr, nullptr)), "{a:[{e:1},{e:2}]}");
}

TEST(JsonReducer, WatchersSeeEveryFieldAndCanDropOne) {
  JsonRCRV2 reducer;
  reducer.InitWithoutProjection(0, 0, false, 0, false, true, false);
  std::string seen;
  reducer.AddCallback(
      &seen,
      [](void* log, const TimeAndUniq* created, const TimeAndUniq* updated,
         const TimeAndUniq* deleted) {
        *static_cast<std::string*>(log) +=
            StringPrintf("doc %lu %lu %lu", created->time_, updated->time_, deleted->time_);
      },
      [](void* log, DocKeyValue* kv) {
        *static_cast<std::string*>(log) += " +" + std::string(kv->key().view());
        // A nonzero result drops the field, so b gets no closing call and is missing from the
        // merged text.
        return kv->key() == "b" ? 1 : 0;
      },
      [](void* log, DocKeyValue* merged, FPTreeNodeV2*, JsonReduceDocKeyValueStackContext*) {
        *static_cast<std::string*>(log) += " -" + std::string(merged->key().view());
        return 1;  // Not heeded.
      },
      nullptr);
  DBTimeRange range;
  reducer.SetTimeRange(&range);
  Arena arena;
  EXPECT_EQ(Text(Merge(&arena, reducer, {Write("put a=1 b=2 m.x=1"), Write("mod a=3")})),
            "{a:3,m:{x:1}}");
  // The put at 10 counts as both create and delete, and the mod at 20 as the update. After this
  // the fields come in document order, and a map closes only after its children: +m +x -x -m. The
  // 1 from the closing callback drops nothing, as a, x and m are all in the result.
  EXPECT_EQ(seen, "doc 10 20 10 +a -a +b +m +x -x -m");
  EXPECT_EQ(range.mints_, 10);
  EXPECT_EQ(range.maxts_, 20);

  // Another Init forgets the watcher.
  reducer.InitWithoutProjection(0, 0, false, 0, false, true, false);
  // The log is emptied first, so that a watcher still attached would show up in it. It would also
  // have dropped b.
  seen.clear();
  EXPECT_EQ(Text(Merge(&arena, reducer, {Write("put b=2")})), "{b:2}");
  EXPECT_EQ(seen, "");
}

TEST(JsonReducer, AnExpiredFirstVersionLeavesAMapAsTheDeleteMarker) {
  Arena arena;
  Document* expired = Document::Alloc(&arena, true, true);
  expired->SetUpdateTime({5});
  Document* deleted = Document::Alloc(&arena, true, false);
  deleted->SetUpdateTime({20});
  deleted->SetDeleteTime({30});
  Document* docs[] = {expired, deleted};
  JsonRCRV2 reducer;
  // The limit is 10, so the first document, updated at 5, has expired, while the second is newer
  // and carries a delete.
  reducer.InitWithoutProjection(10, 0, true, 0, false, false, false);
  RowMeta meta;
  Document* marker = reducer.Reduce(&arena, 2, docs, nullptr, &meta);
  // The reducer clears the slot of an expired document in the caller's own array, so the pointer
  // cannot be used from there afterwards.
  EXPECT_EQ(docs[0], nullptr);
  ASSERT_NE(marker, nullptr);
  EXPECT_FALSE(marker->IsArray());
  // The marker is dated 30, by the delete, and not 20, by the last update.
  EXPECT_EQ(TimesText(*marker), "@0.0@30.0@30.0");
  EXPECT_EQ(*marker->GetRowTs(), TimeAndUniq{30});
  EXPECT_TRUE(meta.IsDelete());
}

// The debugging switches print what the embedding service's developers look for.
TEST(JsonReducer, TracesWhenSwitchedOn) {
  std::string script = "put";
  // The keys are padded to four digits, so they sort in the order of their numbers. Fields 0 to
  // 499 go to m0, the next 500 to m1 and the rest to m2.
  for (int i = 0; i < 1500; ++i) script += StringPrintf(" m%d.k%04d=%d", i / 500, i, i);
  Arena arena;
  const std::string big = Write(script);
  const TimeAndUniq rowTs{10};
  Document* doc = Parse(&arena, big, true, &rowTs);
  ASSERT_NE(doc, nullptr);
  JsonRCRV2 reducer;
  const char* field = "m0";
  size_t len = 2;
  // The 5 and the 3 come back in the expected trace as minTs 5 and ttl 3.
  reducer.Init(5, 0, 1, 1, &field, &len, nullptr, false, 3, true, true, false, false);
  DBTimeRange range;
  reducer.SetTimeRange(&range);

  traceRowIndex = printJsonDocs = enableReducerTracesV2 = true;
  // The switches and the interval are shared by the whole process. exchange hands back the old
  // interval, so that it can be restored below.
  const uint32_t interval = kRowIndexInterval.exchange(4096);
  CapturedOutput output;
  std::string bytes;
  RowColEncoder encoder;
  encoder.Init(AppendToString, &bytes, 0, false, true, false, &arena);
  encoder.SetJsonDoc(doc);
  RowIndexInfo index;
  const int written = encoder.SerializeJsonDoc(&index);
  Document* merged = Merge(&arena, reducer, {big, Write("mod m0.k0001=7 z=1")});
  PartialReadInfo read{bytes.data(),      0, static_cast<uint32_t>(bytes.size()), {}, {}, {},
                       index.rowIdxHeader};
  PartialReadsVector reads = {&read};
  FamilyConstraint fc{.nFields = 1, .fields = &field, .fieldLens = &len};
  Document* partial = nullptr;
  const int decoded = RowColDecoder::DecodePartialJsonDocFromBuffer(&arena, fc, &reads, true,
                                                                    nullptr, false, &partial);
  // Takes the output and resets the switches before the first assertion, because a failed ASSERT
  // leaves the test at once and would leave tracing on for the tests that follow.
  const std::string text = output.Take();
  kRowIndexInterval = interval;
  traceRowIndex = printJsonDocs = enableReducerTracesV2 = false;

  ASSERT_EQ(written, 0);
  ASSERT_EQ(decoded, 0);
  ASSERT_NE(merged, nullptr);
  // The partial read sees the stored version alone, with k0001 still 1. The merge has the newer 7,
  // and the projection on m0 leaves out z.
  EXPECT_EQ(Text(partial).substr(0, 20), "{m0:{k0000:0,k0001:1");
  EXPECT_EQ(Text(merged).substr(0, 20), "{m0:{k0000:0,k0001:7");
  EXPECT_LE(range.mints_, range.maxts_);
  for (const char* expected :
       {" Entry 0 - key: m0", "(root: basetime=", "Reducer Projection Field #0, m0\n",
        "Reducer input numdocs 2\n", "Reducer DOC #1\n", "REDUCED DOC ",
        "PreprocessDocsForTTLExpiry: numdocs 2, minTs 5, ttl 3\n",
        "REDUCER adding time to cellTSRange ", "docinfo[0] numelems ", " iter: 0 ", " 0: doc "}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
}

// Whatever the history and the settings, what the reducer delivers can be stored.
TEST(JsonReducer, AnyMergeWritesAndReadsBack) {
  // The paths are meant to clash: a can be a number, a map and an array within one history.
  const char* kPaths[] = {"a", "a.b", "a.b.c", "a[0]", "a[1]", "a[3].b", "b", "b[0][1]", "c.d"};
  const char* kFields[] = {"a", "a.b", "a[1]", "a[].b", "b[0]", "c.d", "e[0]"};
  for (int seed = 0; seed < 1000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<std::string> history;
    for (int v = 0, n = 1 + random() % 5; v < n; ++v) {
      std::string script = std::array{"put", "new", "mod", "del"}[random() % 4];
      for (int step = 0, m = 1 + random() % 6; step < m; ++step) {
        const std::string path = kPaths[random() % std::size(kPaths)];
        // Kind 0 deletes; 1 to 3 pick =, + or =[ from the list. After =[ the digit has no effect,
        // as Write looks only at the bracket.
        const int kind = random() % 4;
        script += kind == 0 ? " -" + path
                            : " " + path + std::array{"=", "+", "=["}[kind - 1] +
                                  std::to_string(random() % 3);
      }
      history.push_back(script);
    }
    std::vector<std::string> versions;
    for (const auto& script : history) versions.push_back(Write(script));
    std::vector<const char*> fields;
    std::vector<size_t> lens;
    for (int i = 0, k = random() % 3; i < k; ++i) fields.push_back(kFields[random() % 7]);
    // Sorts by text, since comparing the pointers would order them by address. The lengths are
    // taken afterwards so that they line up with the sorted fields.
    std::ranges::sort(fields, [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    for (const char* field : fields) lens.push_back(strlen(field));
    JsonRCRV2 reducer;
    reducer.Init(random() % 30, random() % 30, JsonRCRV2::ReducerMinVersion, fields.size(),
                 fields.data(), lens.data(), nullptr, random() % 2, random() % 20, random() % 2,
                 random() % 2, random() % 2, random() % 2);
    Arena arena;
    Document* merged = Merge(&arena, reducer, versions);
    if (merged == nullptr) continue;
    // The result must survive storage both with and without full times.
    for (const bool fullTimes : {false, true}) {
      Document* read = Parse(&arena, Serialize(merged, fullTimes));
      ASSERT_TRUE(read != nullptr && read->Equals(merged)) << Text(merged);
    }
  }
}

TEST(JsonReducer, ADamagedVersionYieldsNoDocument) {
  const std::string good = Write("put a=[ m.x=1 s=2");
  JsonRCRV2 reducer;
  reducer.InitWithoutProjection(0, 0, false, 0, true, true, false);
  ForEachDamaged(Write("mod a+1 m.y=2 -s"), [&](const std::vector<char>& bytes) {
    Arena arena;
    const std::string damaged(bytes.begin(), bytes.end());
    Document* merged = Merge(&arena, reducer, {good, damaged});
    // Merge dates the second version 20, so the damaged bytes are parsed by themselves under the
    // same time.
    const TimeAndUniq time{20};
    // A changed header may leave one version, which is not decoded.
    const Document* header = Parse(&arena, damaged, false, &time);
    // Returning ends only this call of the lambda, and the next damaged copy follows.
    if (header != nullptr && header->GetUpdateTime()->Time() != 20) return;
    if (header != nullptr && header->GetDeleteTime()->IsValid()) return;
    // The merge must fail exactly when the damaged version fails by itself: the good version must
    // not hide the damage, nor the merge refuse what parses.
    ASSERT_EQ(merged == nullptr, Parse(&arena, damaged, true, &time) == nullptr);
  });
}

// Whether `part` is in `whole` with the same values and times; only its last child may be cut.
bool IsSliceOf(const Document* part, const Document* whole) {
  return std::ranges::all_of(part->children(), [&](const DocKeyValue* node) {
    bool badPath = false;
    const DocKeyValue* full = whole->GetKeyValueAt(node, &badPath);
    if (full == nullptr || TimesText(*node) != TimesText(*full)) return false;
    // Cut bytes end somewhere inside the last child, so only a map or array in that place may be
    // incomplete, and it is compared by the same rule one level down. A plain value there must be
    // whole.
    const bool mayBeCut = node == part->slots().back() && node->GetContainer();
    return mayBeCut ? IsSliceOf(node->GetContainer(), full->GetContainer())
                    : node->GetValue()->Equals(full->GetValue());
  });
}

TEST(PartialRead, EqualsTheFullDecodeAsFarAsItReaches) {
  std::string script = "put";
  // Field 1201 becomes m1.n4.k1201=5, and every third field holds an array of maps. The later mod
  // at m1.n4.x gives that map a newer time in the middle of the document.
  for (int i = 0; i < 3000; ++i)
    script += StringPrintf(" m%d.n%d.k%04d=%s", i / 900, i / 300, i, i % 3 ? "5" : "[");
  Arena arena;
  JsonRCRV2 reducer;
  reducer.InitWithoutProjection(0, 0, true, 0, true, false, false);
  RowIndexInfo index;
  const std::string bytes =
      Serialize(Merge(&arena, reducer, {Write(script), Write("mod m1.n4.x=1")}), true, &index);
  Document* whole = Parse(&arena, bytes);
  // With fewer than two entries, no read would start in the middle of the document.
  ASSERT_GE(index.rowIdx_.size(), 2u);

  // readList keeps pointers to these elements, and a deque does not move them when it grows, as a
  // vector would.
  std::deque<PartialReadInfo> reads;
  PartialReadsVector readList;
  std::deque<std::string> paths;
  for (size_t i = 0; i < index.rowIdx_.size(); ++i) {
    const RowIndexEntry& entry = *index.rowIdx_[i];
    const StringRef key = index.rowIdxKeys_[i];
    const Quiet quiet;
    for (size_t len = 0; len < 500; ++len) {
      // Copies just the bytes up to the cut, clipped at the end of the document. Even a length of
      // 0 has to give a document, as the entry supplies the place in the tree.
      const std::vector<char> slice(&bytes[entry.offset()],
                                    &bytes[std::min(entry.offset() + len, bytes.size())]);
      ByteReader in(slice.data(), slice.size(), true);
      Arena scratch;
      Document* part = ParseDocFromPartialRowCol(&in, &scratch, entry, key, key, index.rowIdxHeader,
                                                 entry.offset());
      ASSERT_TRUE(part != nullptr && IsSliceOf(part, whole)) << i << " cut at " << len;
    }
    const auto offset = static_cast<uint32_t>(entry.offset());
    const auto len = std::min<uint32_t>(3000, bytes.size() - offset);
    readList.push_back(&reads.emplace_back(
        PartialReadInfo{&bytes[offset], offset, len, entry, key, {}, index.rowIdxHeader}));
    // The index key separates the parts of a path with null characters, where a projection path
    // has dots.
    std::ranges::replace(paths.emplace_back(key.view()), '\0', '.');
  }
  // Adds two reads from the start of the document, without an index entry. The skipped one has no
  // bytes, yet its field must be in the result, as the read before it covers the same place.
  for (const bool skip : {false, true}) {
    readList.push_back(&reads.emplace_back(
        PartialReadInfo{bytes.data(), 0, skip ? 0u : 3000u, {}, {}, {}, index.rowIdxHeader, skip}));
    paths.emplace_back(skip ? "m0.n0.k0003[1].b" : "m0.n0.k0001");
  }

  std::vector<const char*> fields;
  std::vector<size_t> lens;
  for (const std::string& path : paths) fields.push_back(path.data()), lens.push_back(path.size());
  FamilyConstraint fc{
      .nFields = static_cast<int>(paths.size()), .fields = fields.data(), .fieldLens = lens.data()};
  Document* merged = nullptr;
  // The lambda works on fc and readList by reference, so the changes made further down take effect
  // in the next call.
  const auto decode = [&] {
    return RowColDecoder::DecodePartialJsonDocFromBuffer(&arena, fc, &readList, true, nullptr,
                                                         false, &merged);
  };
  ASSERT_EQ(decode(), 0);
  for (const std::string& path : paths) EXPECT_NE(merged->getValue(path), nullptr) << path;
  reducer.InitReducerOnly(0, 0, fc.nFields, fc.fields, fc.fieldLens, false, 0, false, true, true);
  EXPECT_EQ(Text(merged, true), Text(reducer.Reduce(&arena, 1, &whole, nullptr, nullptr), true));

  // Each change is undone before the next one, so that every refusal has a single cause.
  --fc.nFields;  // A read that no field asked for.
  EXPECT_EQ(decode(), EINVAL);
  ++fc.nFields;
  reads[0].skipRead = true;
  EXPECT_EQ(decode(), EINVAL);
  reads[0].skipRead = false;
  reads[0].startRIE.clear_ancestorsinfo();
  EXPECT_EQ(decode(), EINVAL);
}

}  // namespace
}  // namespace vekt::fs
