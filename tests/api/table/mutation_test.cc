// Mutations through the C API against the mini cluster: their argument and kind checks, the
// send's callbacks, what reaches the table service, and a seeded run against a model.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "proto/dbserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/api/table/request_rig.h"
#include "tests/support/failing_allocations/failing_allocations.h"
#include "tests/support/sandbox/sandbox.h"

// The kind-taking creates of the embedding server; kinds as the mutation handle numbers them.
extern "C" int32_t vdb_put_create_common(const byte_t* rk, size_t rkLen, vdb_put_t* put,
                                         uint32_t mutType);
extern "C" int32_t vdb_delete_create_common(const byte_t* rk, size_t rkLen, vdb_delete_t* del,
                                            uint32_t mutType);
extern "C" int32_t vdb_put_set_generate_versionid(vdb_put_t put, bool genVersionId);

namespace vekt::fs {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsEmpty;

MiniCluster::Proc Db(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

hb_cell_t Cell(const char* family, const char* qualifier, const char* value = "", int64_t ts = 0) {
  hb_cell_t cell = {};
  cell.family = reinterpret_cast<byte_t*>(const_cast<char*>(family));
  cell.family_len = std::strlen(family);
  cell.qualifier = reinterpret_cast<byte_t*>(const_cast<char*>(qualifier));
  cell.qualifier_len = std::strlen(qualifier);
  cell.value = reinterpret_cast<byte_t*>(const_cast<char*>(value));
  cell.value_len = std::strlen(value);
  cell.ts = ts;
  return cell;
}

std::string Long(int64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }

class Mutations : public Requests {};

TEST_F(Mutations, CreatesAndSettingsCheckTheirArguments) {
  vdb_put_t kept = reinterpret_cast<vdb_put_t>(0x1);
  using Create = int32_t (*)(const byte_t*, size_t, void**);
  for (Create create : {Create{vdb_put_create}, Create{vdb_delete_create},
                        Create{vdb_increment_create}, Create{vdb_append_create}}) {
    EXPECT_EQ(create(nullptr, 0, nullptr), EINVAL);
    EXPECT_EQ(create(B("k"), 0, &kept), EINVAL);
    EXPECT_EQ(create(B("k"), 1, nullptr), EINVAL);
  }
  // Kinds the handle does not build: none, the conditional object-store put, and past the last.
  for (uint32_t kind : {0u, 6u, 8u, 1000u}) {
    EXPECT_EQ(vdb_put_create_common(B("k"), 1, &kept, kind), EINVAL);
    EXPECT_EQ(vdb_delete_create_common(B("k"), 1, &kept, kind), EINVAL);
  }
  EXPECT_EQ(kept, reinterpret_cast<vdb_put_t>(0x1));

  vdb_put_t put = Put("row");
  vdb_increment_t inc = nullptr;
  vdb_append_t append = nullptr;
  ASSERT_EQ(vdb_increment_create(B("row"), 3, &inc), 0);
  ASSERT_EQ(vdb_append_create(B("row"), 3, &append), 0);
  EXPECT_EQ(vdb_mutation_set_table(nullptr, kTable, 2), EINVAL);
  EXPECT_EQ(vdb_mutation_set_table(put, nullptr, 2), EINVAL);
  EXPECT_EQ(vdb_mutation_set_table(put, kTable, 0), EINVAL);
  EXPECT_EQ(vdb_mutation_set_namespace(put, nullptr, 2), EINVAL);
  EXPECT_EQ(vdb_mutation_set_namespace(put, "ns", 0), EINVAL);
  EXPECT_EQ(vdb_mutation_set_row(put, nullptr, 1), EINVAL);
  EXPECT_EQ(vdb_mutation_set_row(put, B("x"), 0), EINVAL);
  EXPECT_EQ(vdb_mutation_set_bufferable(nullptr, false), EINVAL);
  EXPECT_EQ(vdb_mutation_set_bufferable(inc, false), EINVAL);
  EXPECT_EQ(vdb_mutation_set_bufferable(append, true), EINVAL);
  EXPECT_EQ(vdb_mutation_set_bufferable(put, false), 0);
  EXPECT_EQ(vdb_mutation_set_durability(nullptr, true), EOPNOTSUPP);
  EXPECT_EQ(hb_mutation_set_durability(put, DURABILITY_USE_DEFAULT), EOPNOTSUPP);
  EXPECT_EQ(hb_mutation_set_durability(put, DURABILITY_SYNC_WAL), EOPNOTSUPP);
  EXPECT_EQ(vdb_delete_set_timestamp(nullptr, 1), EINVAL);
  EXPECT_EQ(vdb_delete_set_timestamp(put, -1), EINVAL);
  EXPECT_EQ(vdb_delete_set_timestamp(inc, 5), 0);  // Nothing to set.
  EXPECT_EQ(vdb_delete_set_minsnapid(nullptr, 1), EINVAL);
  EXPECT_EQ(vdb_delete_set_minsnapid(inc, 1), 0);
  EXPECT_EQ(vdb_mutation_destroy(nullptr), EINVAL);
  EXPECT_EQ(vdb_mutation_destroy(inc), 0);
  EXPECT_EQ(vdb_mutation_destroy(append), 0);
  EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

// Each column function refuses, with 22 and nothing added, its bad arguments and the requests of
// another kind: an increment's cells are no put's, a put's columns no deletes.
TEST_F(Mutations, ColumnsAndCellsGoOnlyToTheirOwnKind) {
  vdb_put_t put = Put("k");
  vdb_delete_t del = nullptr;
  vdb_increment_t inc = nullptr;
  ASSERT_EQ(vdb_delete_create(B("k"), 1, &del), 0);
  ASSERT_EQ(vdb_increment_create(B("k"), 1, &inc), 0);
  const hb_cell_t good = Cell("cf", "q", "v", 1);
  hb_cell_t negative = good;
  negative.ts = -1;
  hb_cell_t nullValue = good;
  nullValue.value = nullptr;

  const struct {
    const char* what;
    std::function<int32_t()> call;
  } kRefused[] = {
      {"put column, no handle",
       [&] { return vdb_put_add_column(nullptr, "cf", 2, B("q"), 1, B("v"), 1); }},
      {"put column, no family",
       [&] { return vdb_put_add_column(put, nullptr, 2, B("q"), 1, B("v"), 1); }},
      {"put column, empty family",
       [&] { return vdb_put_add_column(put, "cf", 0, B("q"), 1, B("v"), 1); }},
      {"put column, no qualifier",
       [&] { return vdb_put_add_column(put, "cf", 2, nullptr, 1, B("v"), 1); }},
      {"put column, empty qualifier",
       [&] { return vdb_put_add_column(put, "cf", 2, B("q"), 0, B("v"), 1); }},
      {"put column, empty value",
       [&] { return vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 0); }},
      {"put column on an increment",
       [&] { return vdb_put_add_column(inc, "cf", 2, B("q"), 1, B("v"), 1); }},
      {"ts column, negative",
       [&] { return vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B("v"), 1, -1); }},
      {"delete column in a put, negative",
       [&] { return vdb_put_add_delete_column(put, B("cf"), 2, B("q"), 1, -1); }},
      {"delete column in a put, NULL qualifier",
       [&] { return vdb_put_add_delete_column(put, B("cf"), 2, nullptr, 1, 1); }},
      {"delete, negative", [&] { return vdb_delete_add_column(del, B("cf"), 2, B("q"), 1, -1); }},
      {"delete on a put", [&] { return vdb_delete_add_column(put, B("cf"), 2, B("q"), 1, 1); }},
      {"exact delete on a put",
       [&] { return vdb_delete_add_column_exact(put, B("cf"), 2, B("q"), 1, 1); }},
      {"exact delete, no qualifier",
       [&] { return vdb_delete_add_column_exact(del, B("cf"), 2, nullptr, 0, 1); }},
      {"put cell, no handle", [&] { return vdb_put_add_cell(nullptr, nullptr); }},
      {"put cell, no cell", [&] { return vdb_put_add_cell(put, nullptr); }},
      {"put cell, negative", [&] { return vdb_put_add_cell(put, &negative); }},
      {"put cell, NULL value", [&] { return vdb_put_add_cell(put, &nullValue); }},
      {"put cell on an increment", [&] { return vdb_put_add_cell(inc, &good); }},
      {"append cell on an increment", [&] { return vdb_append_add_column(inc, &good); }},
      {"increment cell on a put", [&] { return vdb_increment_add_column(put, &good, 1); }},
      {"increment cell, negative", [&] { return vdb_increment_add_column(inc, &negative, 1); }},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), EINVAL);
  }
  // Nothing was added: the put writes nothing, the delete deletes the whole row.
  ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
  EXPECT_EQ(Apply(put).err, 0);
  Flush();
  EXPECT_THAT(Read("k"), ElementsAre(FieldsAre("cf", "q", "v", testing::_)));
  ASSERT_EQ(vdb_mutation_set_table(del, kTable, 2), 0);
  EXPECT_EQ(Apply(del).err, 0);
  Flush();
  EXPECT_THAT(Read("k"), IsEmpty());
  EXPECT_EQ(vdb_mutation_destroy(inc), 0);
}

// A refused column names, at ERROR, the first of its arguments that is bad, in the order the
// checks are listed: the handle of the call's own kind, the family, then the rest.
TEST_F(Mutations, AColumnRefusalNamesTheFirstBadArgument) {
  vdb_put_t put = Put("k");
  vdb_delete_t del = nullptr;
  ASSERT_EQ(vdb_delete_create(B("k"), 1, &del), 0);
  const struct {
    const char* message;
    std::function<int32_t()> call;
  } kCases[] = {
      {"put handle is NULL",
       [&] { return vdb_put_add_column(nullptr, nullptr, 0, nullptr, 0, nullptr, 0); }},
      {"qualifier name is NULL",
       [&] { return vdb_put_add_ts_column(put, B("cf"), 2, nullptr, 0, nullptr, 0, -1); }},
      {"timestamp cannot be negative",
       [&] { return vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B("v"), 1, -1); }},
      {"put handle is NULL",
       [&] { return vdb_put_add_delete_column(nullptr, nullptr, 0, nullptr, 1, -1); }},
      {"delete handle is NULL",
       [&] { return vdb_delete_add_column(nullptr, nullptr, 0, nullptr, 1, -1); }},
      {"timestamp cannot be negative",
       [&] { return vdb_delete_add_column(del, B("cf"), 2, nullptr, 1, -1); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const TraceFile trace;
    EXPECT_EQ(c.call(), EINVAL);
    const std::string lines = trace.Text();
    const size_t at = lines.find(std::string(c.message) + "\n");
    ASSERT_NE(at, std::string::npos) << lines;
    const size_t begin = lines.rfind('\n', at) + 1;  // 0 for the first line.
    EXPECT_NE(lines.substr(begin, at - begin).find("ERROR"), std::string::npos) << lines;
  }
  EXPECT_EQ(vdb_mutation_destroy(del), 0);
  EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

// The table service takes a family name as a terminated text, so a name holding a NUL byte would
// be cut to another family's: every call that takes a family with a length refuses it with 22,
// the request keeping nothing of it.
TEST_F(Mutations, EveryCallThatTakesAFamilyRefusesANameHoldingANul) {
  vdb_put_t seed = Put("k");
  ASSERT_EQ(vdb_put_add_column(seed, "cf", 2, B("q"), 1, B("v"), 1), 0);
  ASSERT_EQ(Apply(seed).err, 0);
  Flush();
  vdb_get_t get = nullptr;
  ASSERT_EQ(vdb_get_create(B("k"), 1, &get), 0);
  ASSERT_EQ(vdb_get_set_table(get, kTable, std::strlen(kTable)), 0);
  std::promise<hb_result_t> got;
  ASSERT_EQ(vdb_get_send(
                client, get,
                [](int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* x) {
                  EXPECT_EQ(err, 0);
                  static_cast<std::promise<hb_result_t>*>(x)->set_value(result);
                },
                &got),
            0);
  const hb_result_t result = got.get_future().get();
  ASSERT_NE(result, nullptr);

  const std::string name("cf\0x", 4);
  const byte_t* const f = B(name);
  hb_cell_t cell = Cell("cf", "q", "v", 1);
  cell.family = const_cast<byte_t*>(f);
  cell.family_len = name.size();
  vdb_put_t put = Put("k");
  vdb_delete_t del = nullptr;
  vdb_increment_t inc = nullptr;
  vdb_append_t append = nullptr;
  vdb_multiget_t multi = nullptr;
  vdb_scanner_t scanner = nullptr;
  ASSERT_EQ(vdb_delete_create(B("k"), 1, &del), 0);
  ASSERT_EQ(vdb_increment_create(B("k"), 1, &inc), 0);
  ASSERT_EQ(vdb_append_create(B("k"), 1, &append), 0);
  const byte_t* keys[] = {B("k")};
  const size_t lens[] = {1};
  ASSERT_EQ(vdb_multiget_create(keys, lens, 1, &multi), 0);
  ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
  vdb_columndesc desc = nullptr;
  const hb_cell_t* found = nullptr;
  const struct {
    const char* what;
    std::function<int32_t()> call;
  } kCases[] = {
      {"column descriptor", [&] { return hb_coldesc_create(f, name.size(), &desc); }},
      {"put column",
       [&] { return vdb_put_add_column(put, name.data(), name.size(), B("q"), 1, B("v"), 1); }},
      {"put column at a time",
       [&] { return vdb_put_add_ts_column(put, f, name.size(), B("q"), 1, B("v"), 1, 1); }},
      {"put's delete column",
       [&] { return vdb_put_add_delete_column(put, f, name.size(), B("q"), 1, 1); }},
      {"put cell", [&] { return vdb_put_add_cell(put, &cell); }},
      {"delete column", [&] { return vdb_delete_add_column(del, f, name.size(), B("q"), 1, 1); }},
      {"delete exact column",
       [&] { return vdb_delete_add_column_exact(del, f, name.size(), B("q"), 1, 1); }},
      {"increment cell", [&] { return vdb_increment_add_column(inc, &cell, 1); }},
      {"append cell", [&] { return vdb_append_add_column(append, &cell); }},
      {"get column", [&] { return vdb_get_add_column(get, name.data(), name.size(), B("q"), 1); }},
      {"multi-row get column",
       [&] { return vdb_multiget_add_column(multi, 0, name.data(), name.size(), B("q"), 1); }},
      {"scanner column",
       [&] { return vdb_scanner_add_column(scanner, f, name.size(), B("q"), 1); }},
      {"result cell",
       [&] { return vdb_result_get_cell(result, f, name.size(), B("q"), 1, &found); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), EINVAL);
  }
  EXPECT_EQ(desc, nullptr);
  EXPECT_EQ(found, nullptr);
  // The requests hold none of it: the delete takes the whole row, the get reads it all.
  ASSERT_EQ(vdb_mutation_set_table(del, kTable, std::strlen(kTable)), 0);
  EXPECT_EQ(Apply(del).err, 0);
  ASSERT_EQ(vdb_put_add_column(put, "cf2", 3, B("r"), 1, B("w"), 1), 0);
  EXPECT_EQ(Apply(put).err, 0);
  Flush();
  EXPECT_THAT(Read("k"), ElementsAre(FieldsAre("cf2", "r", "w", testing::_)));
  EXPECT_EQ(vdb_result_destroy(result), 0);
  EXPECT_EQ(vdb_get_destroy(get), 0);
  EXPECT_EQ(vdb_multiget_destroy(multi), 0);
  EXPECT_EQ(vdb_mutation_destroy(inc), 0);
  EXPECT_EQ(vdb_mutation_destroy(append), 0);
  Awaited gone;
  ASSERT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
  EXPECT_EQ(gone.Wait().err, 0);
}

// The column calls refuse an empty qualifier or value; a cell record carries either.
TEST_F(Mutations, AnEmptyQualifierAndAnEmptyValueGoInACellRecord) {
  vdb_put_t put = Put("k");
  EXPECT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 0, B("v"), 1, 3), EINVAL);
  EXPECT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B("v"), 0, 3), EINVAL);
  hb_cell_t empty = Cell("cf", "", "", 3);
  empty.qualifier = nullptr;
  empty.value = nullptr;
  ASSERT_EQ(vdb_put_add_cell(put, &empty), 0);
  const hb_cell_t emptyValue = Cell("cf", "q", "", 3);
  ASSERT_EQ(vdb_put_add_cell(put, &emptyValue), 0);
  EXPECT_EQ(Apply(put).err, 0);
  Flush();
  EXPECT_THAT(Read("k"), ElementsAre(FieldsAre("cf", "", "", 3), FieldsAre("cf", "q", "", 3)));
}

// A put that has been called back may take more cells and be sent again: its size is its cells'
// now, so that the buffer that takes it, beside another row, has the room that both rows take.
TEST_F(Mutations, APutSentAgainWithMoreCellsGoesWithAllOfThem) {
  vdb_put_t put = Put("k");
  ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q0"), 2, B("v"), 1, 1), 0);
  const auto sendBuffered = [&](vdb_mutation_t mutation) {
    Awaited awaited;
    EXPECT_EQ(vdb_mutation_send(client, mutation, Awaited::Mutation, &awaited), 0);
    Flush();
    return awaited.Wait().err;
  };
  ASSERT_EQ(sendBuffered(put), 0);
  const std::string value(3000, 'x');
  std::vector<std::string> qualifiers;
  for (int i = 1; i <= 20; ++i) qualifiers.push_back("q" + std::to_string(i));
  for (const std::string& q : qualifiers) {
    ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B(q), q.size(), B(value), value.size(), 1), 0);
  }
  vdb_put_t other = Put("l");
  ASSERT_EQ(vdb_put_add_ts_column(other, B("cf"), 2, B("q"), 1, B("w"), 1, 1), 0);
  Awaited second;
  ASSERT_EQ(vdb_mutation_send(client, put, Awaited::Mutation, &second), 0);
  EXPECT_EQ(sendBuffered(other), 0);
  EXPECT_EQ(second.Wait().err, 0);
  EXPECT_EQ(Read("k").size(), qualifiers.size() + 1);
  EXPECT_THAT(Read("l"), ElementsAre(CellTuple{"cf", "q", "w", 1}));
  EXPECT_EQ(vdb_mutation_destroy(put), 0);
  EXPECT_EQ(vdb_mutation_destroy(other), 0);
}

// A put called back may also be given another key before it goes again: its size is the new
// key's, so that the buffer that takes it, beside another row, has the room that both take.
TEST_F(Mutations, APutSentAgainUnderALongerKeyGoesWithIt) {
  vdb_put_t put = Put("k");
  ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B("v"), 1, 1), 0);
  const auto sendBuffered = [&](vdb_mutation_t mutation) {
    Awaited awaited;
    EXPECT_EQ(vdb_mutation_send(client, mutation, Awaited::Mutation, &awaited), 0);
    Flush();
    return awaited.Wait().err;
  };
  ASSERT_EQ(sendBuffered(put), 0);
  const std::string key(60000, 'k');
  ASSERT_EQ(vdb_mutation_set_row(put, B(key), key.size()), 0);
  vdb_put_t other = Put("l");
  ASSERT_EQ(vdb_put_add_ts_column(other, B("cf"), 2, B("q"), 1, B("w"), 1, 1), 0);
  Awaited second;
  ASSERT_EQ(vdb_mutation_send(client, put, Awaited::Mutation, &second), 0);
  EXPECT_EQ(sendBuffered(other), 0);
  EXPECT_EQ(second.Wait().err, 0);
  EXPECT_THAT(Read(key), ElementsAre(CellTuple{"cf", "q", "v", 1}));
  EXPECT_THAT(Read("l"), ElementsAre(CellTuple{"cf", "q", "w", 1}));
  EXPECT_EQ(vdb_mutation_destroy(put), 0);
  EXPECT_EQ(vdb_mutation_destroy(other), 0);
}

// A delete holds deletes up to a time or of exact versions, never both; the first kind stays.
TEST_F(Mutations, ADeleteNeverMixesItsTwoKinds) {
  std::vector<std::string> values = {"v1", "v2", "v3"};
  vdb_put_t put = Put("k");
  for (int64_t ts = 1; ts <= 3; ++ts) {
    ASSERT_EQ(vdb_put_add_ts_column(put, B("cf"), 2, B("q"), 1, B(values[ts - 1]), 2, ts), 0);
  }
  ASSERT_EQ(vdb_put_add_ts_column(put, B("cf2"), 3, B("r"), 1, B(values[0]), 2, 1), 0);
  EXPECT_EQ(Apply(put).err, 0);

  vdb_delete_t exact = nullptr;
  ASSERT_EQ(vdb_delete_create(B("k"), 1, &exact), 0);
  ASSERT_EQ(vdb_mutation_set_table(exact, kTable, 2), 0);
  ASSERT_EQ(vdb_delete_add_column_exact(exact, B("cf"), 2, B("q"), 1, 2), 0);
  EXPECT_EQ(vdb_delete_add_column(exact, B("cf"), 2, B("q"), 1, 3), EINVAL);
  EXPECT_EQ(Apply(exact).err, 0);
  Flush();
  EXPECT_THAT(Read("k"), ElementsAre(CellTuple{"cf", "q", "v3", 3}, CellTuple{"cf", "q", "v1", 1},
                                     CellTuple{"cf2", "r", "v1", 1}));

  vdb_delete_t upTo = nullptr;
  ASSERT_EQ(vdb_delete_create(B("k"), 1, &upTo), 0);
  ASSERT_EQ(vdb_mutation_set_table(upTo, kTable, 2), 0);
  ASSERT_EQ(vdb_delete_add_column(upTo, B("cf"), 2, B("q"), 1, 1), 0);
  EXPECT_EQ(vdb_delete_add_column_exact(upTo, B("cf"), 2, B("q"), 1, 3), EINVAL);
  ASSERT_EQ(vdb_delete_add_column(upTo, B("cf2"), 3, nullptr, 0, 5), 0);  // The whole family.
  EXPECT_EQ(Apply(upTo).err, 0);
  Flush();
  EXPECT_THAT(Read("k"), ElementsAre(CellTuple{"cf", "q", "v3", 3}));
}

TEST_F(Mutations, ASendCallsBackOnceWithWhatFailedBeforeItWasQueued) {
  vdb_put_t put = Put("k");
  ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
  EXPECT_EQ(vdb_mutation_send(client, put, nullptr, nullptr), EINVAL);
  vdb_put_t untabled = nullptr;
  ASSERT_EQ(vdb_put_create(B("k"), 1, &untabled), 0);
  vdb_put_t unknownFamily = Put("k");
  ASSERT_EQ(vdb_put_add_column(unknownFamily, "nope", 4, B("q"), 1, B("v"), 1), 0);
  vdb_put_t missing = nullptr;
  ASSERT_EQ(vdb_put_create(B("k"), 1, &missing), 0);
  ASSERT_EQ(vdb_mutation_set_table(missing, "/missing", 8), 0);
  vdb_put_t unmapped = nullptr;
  ASSERT_EQ(vdb_put_create(B("k"), 1, &unmapped), 0);
  ASSERT_EQ(vdb_mutation_set_table(unmapped, "no-rule-maps-this", 17), 0);

  const struct {
    const char* what;
    vdb_client_t client;
    vdb_mutation_t mutation;
    int32_t err;
  } kCases[] = {
      {"no client", nullptr, put, EINVAL},        {"no mutation", client, nullptr, EINVAL},
      {"no table", client, untabled, EINVAL},     {"unmapped", client, unmapped, EINVAL},
      {"missing table", client, missing, ENOENT}, {"unknown family", client, unknownFamily, ENOENT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Awaited awaited;
    EXPECT_EQ(vdb_mutation_send(c.client, c.mutation, Awaited::Mutation, &awaited), 0);
    const Outcome o = awaited.Wait();
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.client, c.client);
    EXPECT_EQ(o.handle, c.mutation);
    EXPECT_FALSE(o.gotResult);
    EXPECT_EQ(o.thread, std::this_thread::get_id());
    EXPECT_EQ(o.calls, 1);
  }
  for (vdb_mutation_t m : {untabled, unknownFamily, missing, unmapped}) {
    EXPECT_EQ(vdb_mutation_destroy(m), 0);
  }

  // In flight: an unbuffered put waits on its flush; a second send is refused at once.
  ASSERT_EQ(vdb_mutation_set_bufferable(put, false), 0);
  const MiniCluster::Gate gate = cluster.On(Db(PutProc)).Hold();
  Awaited first;
  ASSERT_EQ(vdb_mutation_send(client, put, Awaited::Mutation, &first), 0);
  gate.WaitFor(1);
  Awaited second;
  ASSERT_EQ(vdb_mutation_send(client, put, Awaited::Mutation, &second), 0);
  EXPECT_EQ(second.Wait().err, EINVAL);
  // So is a destroy, which would leave the send to freed memory.
  EXPECT_EQ(vdb_mutation_destroy(put), EINVAL);
  EXPECT_EQ(hb_mutation_destroy(put), EINVAL);
  gate.Open();
  EXPECT_EQ(first.Wait().err, 0);
  EXPECT_EQ(vdb_mutation_destroy(put), 0);
  EXPECT_THAT(Read("k"), ElementsAre(FieldsAre("cf", "q", "v", testing::_)));
}

// The rows of one flush are called back in the order the buffer sent them, its keys' order, one
// after another on one pool worker: the flush's report hands them to the pool once, not a row at
// a time.
TEST_F(Mutations, AFlushsRowsAreCalledBackInTheirOrderOnOneWorker) {
  constexpr int kRows = 1000;  // More than a worker takes from the pool's queue at once.
  struct Calls {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> seen;
  } calls;
  struct Row {
    Calls* calls;
    std::string key;
  };
  std::deque<Row> rows;
  std::vector<vdb_put_t> puts;
  for (int i = 0; i < kRows; ++i) {
    char key[16];
    snprintf(key, sizeof key, "r%03d", i * 37 % kRows);  // Sent out of order.
    rows.push_back({&calls, key});
    puts.push_back(Put(key));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("v"), 1), 0);
  }
  const hb_mutation_cb onSent = [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result,
                                   void* x) {
    if (result != nullptr) vdb_result_destroy(result);
    auto* row = static_cast<Row*>(x);
    EXPECT_EQ(err, 0);
    const std::lock_guard lock(row->calls->mutex);
    row->calls->seen.emplace_back(row->key, std::this_thread::get_id());
  };
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(vdb_mutation_send(client, puts[i], onSent, &rows[i]), 0);
  }
  Flush();
  const std::lock_guard lock(calls.mutex);
  ASSERT_EQ(calls.seen.size(), size_t{kRows});
  int outOfOrder = 0, elsewhere = 0;
  for (int i = 0; i < kRows; ++i) {
    char key[16];
    snprintf(key, sizeof key, "r%03d", i);
    outOfOrder += calls.seen[i].first != key;
    elsewhere += calls.seen[i].second != calls.seen.front().second;
  }
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_NE(calls.seen.front().second, std::this_thread::get_id());
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

// A row's callback may destroy its own mutation and its client while the later rows of its flush
// are still to be called back: each row is called back once, in order, the flush asked for before
// the destroy comes after them, and the destroy's callback last.
TEST_F(Mutations, ARowsCallbackMayDestroyItsClientBeforeTheRestOfItsFlush) {
  struct Seen {
    vdb_client_t client = nullptr;
    std::mutex mutex;
    std::vector<std::string> events;
    std::promise<void> asked;  // The flush call has returned.
    std::shared_future<void> flushAsked = asked.get_future().share();
    std::promise<void> destroyed;
    void Note(std::string event) {
      const std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
  } seen;
  ASSERT_EQ(vdb_client_create(conn, &seen.client), 0);
  struct Row {
    Seen* seen;
    std::string key;
  };
  std::deque<Row> rows;
  std::vector<vdb_put_t> puts;
  for (const char* key : {"a", "b", "c"}) {
    rows.push_back({&seen, key});
    puts.push_back(Put(key));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("v"), 1), 0);
  }
  const hb_mutation_cb onSent = [](int32_t err, hb_client_t, hb_mutation_t put, hb_result_t result,
                                   void* x) {
    if (result != nullptr) vdb_result_destroy(result);
    auto* row = static_cast<Row*>(x);
    Seen& seen = *row->seen;
    seen.Note(row->key + (err == 0 ? "" : " failed"));
    if (row->key != "a") return;
    EXPECT_EQ(vdb_mutation_destroy(put), 0);
    // No call of the application's is inside the client when it asks for the destroy.
    EXPECT_EQ(seen.flushAsked.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(vdb_client_destroy(
                  seen.client,
                  [](int32_t e, hb_client_t, void* s) {
                    auto* self = static_cast<Seen*>(s);
                    self->Note(e == 0 ? "destroyed" : "destroy failed");
                    self->destroyed.set_value();
                  },
                  &seen),
              0);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(vdb_mutation_send(seen.client, puts[i], onSent, &rows[i]), 0);
  }
  // The three rows are in one buffer, which the flush sends.
  ASSERT_EQ(vdb_client_flush(
                seen.client,
                [](int32_t e, hb_client_t, void* s) {
                  static_cast<Seen*>(s)->Note(e == 0 ? "flushed" : "flush failed");
                },
                &seen),
            0);
  seen.asked.set_value();
  std::future<void> gone = seen.destroyed.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_THAT(seen.events, ElementsAre("a", "b", "c", "flushed", "destroyed"));
  for (size_t i = 1; i < puts.size(); ++i) EXPECT_EQ(vdb_mutation_destroy(puts[i]), 0);
  for (const char* key : {"a", "b", "c"}) {
    EXPECT_THAT(Read(key), ElementsAre(FieldsAre("cf", "q", "v", testing::_))) << key;
  }
}

// Two rows of one put and a flush of the client sent between them: the first row's callback only
// counts, the second's waits, within a bound, for the flush's callback.
struct RowsAroundAFlush {
  static void Counted(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* x) {
    if (result != nullptr) vdb_result_destroy(result);
    EXPECT_EQ(err, 0);
    ++static_cast<RowsAroundAFlush*>(x)->rows;
  }
  static void WaitsForTheFlush(int32_t err, hb_client_t, hb_mutation_t, hb_result_t result,
                               void* x) {
    if (result != nullptr) vdb_result_destroy(result);
    EXPECT_EQ(err, 0);
    auto* self = static_cast<RowsAroundAFlush*>(x);
    if (self->flushedSoon.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      self->waitedInVain = true;
    }
    ++self->rows;
  }
  static void Flushed(int32_t err, hb_client_t, void* x) {
    EXPECT_EQ(err, 0);
    static_cast<RowsAroundAFlush*>(x)->flushed.set_value();
  }

  std::promise<void> flushed;
  std::shared_future<void> flushedSoon = flushed.get_future().share();
  std::atomic<int> rows{0};
  std::atomic<bool> waitedInVain{false};
};

// The rows of one flush are called back on one worker, which tells their ends to their clients
// together once the run is over; but a client's flush that waits only for the run's earlier rows
// is called back before the callback of a later row of another client, which may wait for it.
TEST_F(Mutations, AFlushThatWaitsForARunsEarlierRowsIsCalledBackBeforeItsLaterRows) {
  vdb_client_t other = nullptr;
  ASSERT_EQ(vdb_client_create(conn, &other), 0);
  RowsAroundAFlush seen;
  // Both rows go in the client's one buffer of the table (one range, one user), "a" first.
  vdb_put_t first = Put("a"), second = Put("b");
  for (vdb_put_t put : {first, second}) {
    ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
  }
  ASSERT_EQ(vdb_mutation_send(client, first, RowsAroundAFlush::Counted, &seen), 0);
  ASSERT_EQ(vdb_mutation_send(other, second, RowsAroundAFlush::WaitsForTheFlush, &seen), 0);
  // Waits for "a" alone, and sends the buffer.
  ASSERT_EQ(vdb_client_flush(client, RowsAroundAFlush::Flushed, &seen), 0);
  seen.flushedSoon.wait();
  std::promise<Called> gone;
  ASSERT_EQ(vdb_client_destroy(other, Fulfil, &gone), 0);
  EXPECT_EQ(gone.get_future().get().err, 0);
  EXPECT_EQ(seen.rows.load(), 2);
  EXPECT_FALSE(seen.waitedInVain.load());
  EXPECT_EQ(vdb_mutation_destroy(first), 0);
  EXPECT_EQ(vdb_mutation_destroy(second), 0);
}

// A worker that has no memory to gather a row's end in counts it at once: the row's flush and the
// client's destroy are called back all the same.
TEST_F(Mutations, ARowEndedWithoutMemoryToGatherItIsCountedAtOnce) {
  struct Seen {
    std::atomic<int> rows{0};
    std::atomic<bool> failed{false};
  } seen;
  // Both rows go in the client's one buffer of the table, and are called back in one run.
  vdb_put_t first = Put("a"), second = Put("b");
  for (vdb_put_t put : {first, second}) {
    ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
  }
  ASSERT_EQ(vdb_mutation_send(
                client, first,
                [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* x) {
                  if (result != nullptr) vdb_result_destroy(result);
                  EXPECT_EQ(err, 0);
                  ++static_cast<Seen*>(x)->rows;
                  // The worker's next allocation, which gathers this row's end.
                  fs::FailAllocationAfter(0);
                },
                &seen),
            0);
  ASSERT_EQ(vdb_mutation_send(
                client, second,
                [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result, void* x) {
                  if (result != nullptr) vdb_result_destroy(result);
                  EXPECT_EQ(err, 0);
                  auto* s = static_cast<Seen*>(x);
                  s->failed = fs::StopFailingAllocations();
                  ++s->rows;
                },
                &seen),
            0);
  Flush();
  EXPECT_EQ(seen.rows.load(), 2);
  EXPECT_TRUE(seen.failed.load()) << "no allocation failed where the row's end is gathered";
  EXPECT_EQ(vdb_mutation_destroy(first), 0);
  EXPECT_EQ(vdb_mutation_destroy(second), 0);
}

// Two workers and room for one handle more.
class FullPool : public Mutations {
 protected:
  void SetUp() override {
    std::ofstream(test::HomeDir() + "/conf/dbclient.conf", std::ios::app)
        << "fs.vekt.pool.threads=2\nfs.vekt.pool.queue.max_size=1\nfs.vekt.pool.batch.size=1\n";
    Mutations::SetUp();
  }
};

// A reply that refuses one row of a flush: a busy row goes again on its own and the flush
// succeeds; a fatal status fails the whole flush. Either way each row of the flush is called back
// once, with the flush's outcome, including the rows the server stored before the refused one.
TEST_F(Mutations, EveryRowOfAPartlyRefusedFlushIsCalledBackOnceWithItsOutcome) {
  constexpr int kRows = 12;
  const struct {
    const char* what;
    int32_t status;
    int32_t err;
  } kCases[] = {{"busy", EAGAIN, 0}, {"invalid", EINVAL, EINVAL}, {"denied", EACCES, EACCES}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = std::string(c.what) + "-";
    cluster.EditTablet(cluster.Tablets(table).front().fid(), [&](auto& tablet) {
      auto* refused = tablet.add_rowrefusals();
      refused->set_key(prefix + "05");
      refused->set_status(c.status);
      refused->set_times(1);
    });
    struct Row {
      std::mutex* mutex;
      std::vector<int32_t>* errs;
    };
    std::mutex mutex;
    std::vector<std::vector<int32_t>> errs(kRows);
    std::deque<Row> rows;
    std::vector<vdb_put_t> puts;
    for (int i = 0; i < kRows; ++i) {
      char key[16];
      snprintf(key, sizeof key, "%02d", i);
      rows.push_back({&mutex, &errs[i]});
      puts.push_back(Put(prefix + key));
      ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("v"), 1), 0);
    }
    const hb_mutation_cb onSent = [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result,
                                     void* x) {
      if (result != nullptr) vdb_result_destroy(result);
      auto* row = static_cast<Row*>(x);
      const std::lock_guard lock(*row->mutex);
      row->errs->push_back(err);
    };
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(vdb_mutation_send(client, puts[i], onSent, &rows[i]), 0);
    }
    Flush();
    {
      const std::lock_guard lock(mutex);
      for (int i = 0; i < kRows; ++i) EXPECT_THAT(errs[i], ElementsAre(c.err)) << "row " << i;
    }
    for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
  }
}

// A put that finds both workers held in their writes and the queue taken is refused with 105 on
// the caller's thread and counted nowhere: a flush asked for afterwards waits for the three that
// went and is called back once they are stored, and the client's destroy does not wait for it.
TEST_F(FullPool, ARefusedSendLeavesNothingForAFlushToWaitFor) {
  const MiniCluster::Gate gate = cluster.On(Db(PutProc)).Hold();
  std::vector<vdb_put_t> puts;
  for (int i = 0; i < 4; ++i) {
    puts.push_back(Put("k" + std::to_string(i)));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("v"), 1), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), false), 0);
  }
  std::deque<Awaited> went(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(vdb_mutation_send(client, puts[i], Awaited::Mutation, &went[i]), 0);
    if (i < 2) gate.WaitFor(static_cast<size_t>(i) + 1);
  }
  Awaited refused;
  ASSERT_EQ(vdb_mutation_send(client, puts[3], Awaited::Mutation, &refused), 0);
  const Outcome o = refused.Wait();
  EXPECT_EQ(o.err, ENOBUFS);
  EXPECT_EQ(o.thread, std::this_thread::get_id());
  EXPECT_EQ(o.calls, 1);

  std::promise<Called> flushed;
  ASSERT_EQ(vdb_client_flush(client, Fulfil, &flushed), 0);
  std::future<Called> flush = flushed.get_future();
  EXPECT_EQ(flush.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.Open();
  for (Awaited& each : went) EXPECT_EQ(each.Wait().err, 0);
  ASSERT_EQ(flush.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(flush.get().err, 0);
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
  EXPECT_THAT(Read("k2"), ElementsAre(FieldsAre("cf", "q", "v", testing::_)));
  EXPECT_THAT(Read("k3"), IsEmpty());
}

// Mutations still queued for the pool hold back the sending thread's later buffered rows of their
// own table, which go to the pool behind them (and so find its queue full), but not the rows of
// another table, which the sending thread takes into that table's buffers at once.
TEST_F(FullPool, OnlyRowsOfTheQueuedMutationsTableGoBehindThem) {
  constexpr char kOther[] = "/t2";
  cluster.CreateTable(kOther, {.families = {{1, "cf"}}});
  const MiniCluster::Gate gate = cluster.On(Db(PutProc)).Hold();
  std::vector<vdb_put_t> puts;
  std::deque<Awaited> queued(3);
  for (int i = 0; i < 3; ++i) {
    puts.push_back(Put("u" + std::to_string(i)));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("v"), 1), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), false), 0);
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &queued[i]), 0);
    if (i < 2) gate.WaitFor(static_cast<size_t>(i) + 1);  // Both workers wait for replies.
  }
  const struct {
    const char* table;
    const char* key;
    int32_t err;
  } kCases[] = {
      {kOther, "a", 0},
      {kTable, "b", ENOBUFS},
      {kOther, "c", 0},
      {kOther, "d", 0},
  };
  std::deque<Awaited> done(std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    puts.push_back(Put(kCases[i].key, kCases[i].table));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("w"), 1), 0);
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &done[i]), 0);
  }
  const Outcome refused = done[1].Wait();
  EXPECT_EQ(refused.err, ENOBUFS);
  EXPECT_EQ(refused.thread, std::this_thread::get_id());
  gate.Open();
  for (Awaited& each : queued) EXPECT_EQ(each.Wait().err, 0);
  Flush();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].key);
    if (i != 1) {
      EXPECT_EQ(done[i].Wait().err, kCases[i].err);
    }
    const std::vector<CellTuple> stored = Read(kCases[i].key, kCases[i].table);
    if (kCases[i].err == 0) {
      EXPECT_THAT(stored, ElementsAre(FieldsAre("cf", "q", "w", testing::_)));
    } else {
      EXPECT_THAT(stored, IsEmpty());
    }
  }
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

// A flush asked for while a mutation of one table waits in the pool's queue sends nothing, so a
// row of another table sent after it joins the open buffer of a row sent before it, and the two go
// out in one put. The later row's callback, on the worker that completes that put, waits for the
// flush, which waits only for the rows sent before it: the earlier row's end is counted before
// that callback runs, not once the put's rows have all been called back.
TEST_F(FullPool, ARowsCallbackWaitsForAFlushOfItsClientAskedForBeforeItInTheSamePut) {
  constexpr char kOther[] = "/t2";
  cluster.CreateTable(kOther, {.families = {{1, "cf"}}});
  const MiniCluster::Gate gate = cluster.On(Db(PutProc)).Hold();
  std::vector<vdb_put_t> puts;
  std::deque<Awaited> queued(3);
  for (int i = 0; i < 3; ++i) {
    puts.push_back(Put("u" + std::to_string(i)));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("v"), 1), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), false), 0);
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &queued[i]), 0);
    if (i < 2) gate.WaitFor(static_cast<size_t>(i) + 1);  // Both workers wait for replies.
  }
  RowsAroundAFlush seen;
  const vdb_put_t before = Put("a", kOther), after = Put("b", kOther);
  for (vdb_put_t put : {before, after}) {
    puts.push_back(put);
    ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("w"), 1), 0);
  }
  ASSERT_EQ(vdb_mutation_send(client, before, RowsAroundAFlush::Counted, &seen), 0);
  ASSERT_EQ(vdb_client_flush(client, RowsAroundAFlush::Flushed, &seen), 0);
  ASSERT_EQ(vdb_mutation_send(client, after, RowsAroundAFlush::WaitsForTheFlush, &seen), 0);
  gate.Open();
  for (Awaited& each : queued) EXPECT_EQ(each.Wait().err, 0);
  ASSERT_EQ(seen.flushedSoon.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the flush was never called back";
  Flush();
  EXPECT_EQ(seen.rows.load(), 2);
  EXPECT_FALSE(seen.waitedInVain.load()) << "the flush waited for the end of the put's rows";
  // The three unbuffered puts, then both rows of the other table together.
  EXPECT_EQ(gate.arrived(), 4u);
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

// Two tablets, so that puts of keys before "m" leave the tablet of the later keys uncached.
class TwoTablets : public Mutations {
 protected:
  void SetUp() override {
    splitKeys = {"m"};
    Mutations::SetUp();
  }
};

// A buffered put sent from a callback, on a pool worker, whose buffer would need the tablet of a
// key that is not cached: the send does not look it up there, where the worker and what is queued
// behind it would wait for the lookup's round trip, but leaves the row to the normal pool. So the
// callback returns while the server holds the lookup, and the row is stored once it answers.
TEST_F(TwoTablets, ASendFromACallbackLeavesItsTabletsLookupToTheNormalPool) {
  vdb_put_t first = Put("a");
  ASSERT_EQ(vdb_put_add_column(first, "cf", 2, B("q"), 1, B("v"), 1), 0);
  ASSERT_EQ(Apply(first).err, 0);  // The table is open and the first tablet cached.
  struct Inside {
    static void Sent(int32_t err, hb_client_t client, hb_mutation_t, hb_result_t result, void* x) {
      auto* self = static_cast<Inside*>(x);
      if (result != nullptr) vdb_result_destroy(result);
      self->outer = err;
      (void)vdb_mutation_send(client, self->inner, Awaited::Mutation, &self->innerDone);
      self->returned.set_value();
    }
    vdb_put_t inner = nullptr;
    int32_t outer = -1;
    std::promise<void> returned;
    Awaited innerDone;
  } inside;
  inside.inner = Put("z");
  ASSERT_EQ(vdb_put_add_column(inside.inner, "cf", 2, B("q"), 1, B("w"), 1), 0);
  vdb_put_t outer = Put("b");
  ASSERT_EQ(vdb_put_add_column(outer, "cf", 2, B("q"), 1, B("v"), 1), 0);
  ASSERT_EQ(vdb_mutation_set_bufferable(outer, false), 0);

  const MiniCluster::Gate gate = cluster.On(Db(TabletLookupProc)).Hold();
  ASSERT_EQ(vdb_mutation_send(client, outer, Inside::Sent, &inside), 0);
  std::future<void> returned = inside.returned.get_future();
  EXPECT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the callback waits for the tablet's lookup";
  gate.WaitFor(1);
  gate.Open();
  returned.wait();
  EXPECT_EQ(inside.outer, 0);
  Flush();
  EXPECT_EQ(inside.innerDone.Wait().err, 0);
  EXPECT_THAT(Read("z"), ElementsAre(FieldsAre("cf", "q", "w", testing::_)));
  EXPECT_EQ(vdb_mutation_destroy(outer), 0);
  EXPECT_EQ(vdb_mutation_destroy(inside.inner), 0);
}

// The table is replaced at its path by one of two tablets while a buffer of the old table's second
// tablet holds a put of a row. A get from the old first tablet finds the table replaced and reads
// the new one; a later put of the buffered row then goes to the new table. The buffered put, older,
// is answered stale when it goes, and goes again, but must not be stored over the later one.
TEST_F(TwoTablets, AnOlderBufferedPutOfAReplacedTableIsNotStoredOverALaterOne) {
  const auto put = [&](const char* key, const char* value, bool bufferable, Awaited* done) {
    vdb_put_t mutation = Put(key);
    EXPECT_EQ(vdb_put_add_ts_column(mutation, B("cf"), 2, B("q"), 1, B(value), strlen(value), 5),
              0);
    EXPECT_EQ(vdb_mutation_set_bufferable(mutation, bufferable), 0);
    EXPECT_EQ(vdb_mutation_send(client, mutation, Awaited::Mutation, done), 0);
    return mutation;
  };
  std::deque<Awaited> done;
  std::vector<vdb_put_t> puts;
  for (const char* key : {"a", "z"}) {
    puts.push_back(put(key, "v0", false, &done.emplace_back()));
    ASSERT_EQ(done.back().Wait().err, 0);  // Both tablets cached.
  }
  puts.push_back(put("z", "v1", true, &done.emplace_back()));
  Awaited& older = done.back();

  cluster.Remove(kTable);
  const FidMsg replacement =
      cluster.CreateTable(kTable, {.families = {{1, "cf"}, {2, "cf2"}}, .splitKeys = {"m"}})
          .front()
          .table();
  EXPECT_THAT(Read("a"), testing::IsEmpty());
  puts.push_back(put("z", "v2", false, &done.emplace_back()));
  EXPECT_EQ(done.back().Wait().err, 0);
  Flush();
  EXPECT_EQ(older.Wait().err, 0);
  EXPECT_TRUE(cluster.Row(replacement, "z").has_value());
  EXPECT_THAT(Read("z"), ElementsAre(CellTuple{"cf", "q", "v2", 5}));
  for (vdb_put_t mutation : puts) EXPECT_EQ(vdb_mutation_destroy(mutation), 0);
}

// As above, but a scan is what finds the table replaced, and hands the stale answer to its caller.
// The row is buffered while the scan is at the server, so that the scan's own wait for the
// client's buffered puts does not send it first.
TEST_F(TwoTablets, AnOlderBufferedPutIsNotStoredOverALaterOneOnceAScanFindsItsTableReplaced) {
  const auto put = [&](const char* key, const char* value, bool bufferable, Awaited* done) {
    vdb_put_t mutation = Put(key);
    EXPECT_EQ(vdb_put_add_ts_column(mutation, B("cf"), 2, B("q"), 1, B(value), strlen(value), 5),
              0);
    EXPECT_EQ(vdb_mutation_set_bufferable(mutation, bufferable), 0);
    EXPECT_EQ(vdb_mutation_send(client, mutation, Awaited::Mutation, done), 0);
    return mutation;
  };
  std::deque<Awaited> done;
  std::vector<vdb_put_t> puts;
  for (const char* key : {"a", "z"}) {
    puts.push_back(put(key, "v0", false, &done.emplace_back()));
    ASSERT_EQ(done.back().Wait().err, 0);  // Both tablets cached.
  }
  cluster.Remove(kTable);
  const FidMsg replacement =
      cluster.CreateTable(kTable, {.families = {{1, "cf"}, {2, "cf2"}}, .splitKeys = {"m"}})
          .front()
          .table();
  vdb_scanner_t scanner = nullptr;
  ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
  ASSERT_EQ(vdb_scanner_set_table(scanner, kTable, std::strlen(kTable)), 0);
  ASSERT_EQ(vdb_scanner_set_end_row(scanner, B("m"), 1), 0);  // The first tablet only.
  const MiniCluster::Gate held = cluster.On(Db(ScanProc)).Hold();
  Awaited batch;
  ASSERT_EQ(vdb_scanner_next(scanner, Awaited::Batch, &batch), 0);
  held.WaitFor(1);
  puts.push_back(put("z", "v1", true, &done.emplace_back()));
  Awaited& older = done.back();
  held.Open();
  EXPECT_EQ(batch.Wait().err, ESTALE);
  puts.push_back(put("z", "v2", false, &done.emplace_back()));
  EXPECT_EQ(done.back().Wait().err, 0);
  Flush();
  EXPECT_EQ(older.Wait().err, 0);
  EXPECT_TRUE(cluster.Row(replacement, "z").has_value());
  EXPECT_THAT(Read("z"), ElementsAre(CellTuple{"cf", "q", "v2", 5}));
  Awaited gone;
  ASSERT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
  EXPECT_EQ(gone.Wait().err, 0);
  for (vdb_put_t mutation : puts) EXPECT_EQ(vdb_mutation_destroy(mutation), 0);
}

// A buffered put whose run is already past its wait for stale answers, on the old table, when the
// table is replaced at its path: its worker waits for the lookup of its row's tablet while another
// client's get finds the table replaced and the path is opened anew. A later put of the same row,
// sent once the first was taken and prepared on the new table, must not be overtaken by it: the
// first would go into the old table's buffer, be answered stale, and be stored over the later one.
TEST_F(TwoTablets, APutPlacedAfterItsTableWasReplacedIsNotStoredOverALaterPutOfItsRow) {
  std::deque<Awaited> done;
  std::vector<vdb_put_t> puts;
  const auto put = [&](const char* key, const char* value, bool bufferable) {
    puts.push_back(Put(key));
    EXPECT_EQ(vdb_put_add_ts_column(puts.back(), B("cf"), 2, B("q"), 1, B(value), 2, 5), 0);
    EXPECT_EQ(vdb_mutation_set_bufferable(puts.back(), bufferable), 0);
    return puts.back();
  };
  ASSERT_EQ(
      vdb_mutation_send(client, put("a", "v0", false), Awaited::Mutation, &done.emplace_back()), 0);
  ASSERT_EQ(done.back().Wait().err, 0);  // The table open, only the first tablet cached.
  // Sent from a put's callback, on a pool worker, the buffered put of a row of the uncached tablet
  // goes to the normal pool, whose worker runs it and waits there for the lookup's reply.
  struct Inside {
    static void Sent(int32_t err, hb_client_t client, hb_mutation_t, hb_result_t result, void* x) {
      auto* self = static_cast<Inside*>(x);
      if (result != nullptr) vdb_result_destroy(result);
      self->outer = err;
      self->sent = vdb_mutation_send(client, self->inner, Awaited::Mutation, self->innerDone);
      self->returned.set_value();
    }
    vdb_put_t inner = nullptr;
    Awaited* innerDone = nullptr;
    int32_t outer = -1;
    int32_t sent = -1;
    std::promise<void> returned;
  } inside;
  inside.inner = put("z", "v1", true);
  inside.innerDone = &done.emplace_back();
  Awaited& older = done.back();
  const MiniCluster::Gate lookup = cluster.On(Db(TabletLookupProc)).Once().HoldReply();
  ASSERT_EQ(vdb_mutation_send(client, put("b", "v0", false), Inside::Sent, &inside), 0);
  inside.returned.get_future().wait();
  ASSERT_EQ(inside.outer, 0);
  ASSERT_EQ(inside.sent, 0);
  lookup.WaitFor(1);  // Answered for the old table, the reply held.

  cluster.Remove(kTable);
  const FidMsg replacement =
      cluster.CreateTable(kTable, {.families = {{1, "cf"}, {2, "cf2"}}, .splitKeys = {"m"}})
          .front()
          .table();
  // Another client's get, which waits for no mutation of this one, finds the table replaced; once
  // it has read, the path is open on the new table.
  hb_client_t other = nullptr;
  ASSERT_EQ(vdb_client_create(conn, &other), 0);
  vdb_get_t get = nullptr;
  ASSERT_EQ(vdb_get_create(B("a"), 1, &get), 0);
  ASSERT_EQ(vdb_get_set_table(get, kTable, std::strlen(kTable)), 0);
  Awaited read;
  ASSERT_EQ(vdb_get_send(other, get, Awaited::Get, &read), 0);
  EXPECT_EQ(read.Wait().err, 0);

  ASSERT_EQ(
      vdb_mutation_send(client, put("z", "v2", false), Awaited::Mutation, &done.emplace_back()), 0);
  lookup.Open();
  EXPECT_EQ(done.back().Wait().err, 0);
  Flush();
  EXPECT_EQ(older.Wait().err, 0);
  EXPECT_TRUE(cluster.Row(replacement, "z").has_value());
  EXPECT_THAT(Read("z"), ElementsAre(CellTuple{"cf", "q", "v2", 5}));
  EXPECT_EQ(vdb_get_destroy(get), 0);
  std::promise<Called> gone;
  EXPECT_EQ(vdb_client_destroy(other, Fulfil, &gone), 0);
  EXPECT_EQ(gone.get_future().get().err, 0);
  for (vdb_put_t mutation : puts) EXPECT_EQ(vdb_mutation_destroy(mutation), 0);
}

// An increment or an append answered "stale table" by the server, inside its run, is tried again
// before a later put of its row is stored; had the put gone first, the retried mutation would be
// applied over it. The retry opens the table anew, which counts a buffer of the other tablet whose
// reply the server holds as a stale answer under way, and waits for that answer in its turn; the
// later put, sent while the mutation ran, waits behind the retry (its place in the client's lane),
// so neither is stored before the reply is let go, whichever of them takes its turn first. The
// window between the run's turn and its retry, where the lane place alone keeps the put back, is
// held open by the runtime's test of the same (tests/api/table/runtime). The buffer is sent by an
// earlier flush, asked for once the row is buffered: a flush asked for while a mutation is queued
// sends nothing, so the buffer would otherwise wait for the periodic flusher.
TEST_F(TwoTablets, AnIncrementOrAppendAnsweredStaleIsAppliedBeforeALaterPutOfItsRow) {
  const struct {
    const char* what;
    MiniCluster::Proc proc;
    std::function<vdb_mutation_t(const std::string&)> make;
    std::string later;     // The later put's value.
    std::string answered;  // The value it leaves, newest first, with the one before it.
    std::string before;
  } kCases[] = {
      {"increment", Db(IncrementProc),
       [](const std::string& key) {
         vdb_increment_t inc = nullptr;
         EXPECT_EQ(vdb_increment_create(B(key), key.size(), &inc), 0);
         const hb_cell_t cell = Cell("cf", "q");
         EXPECT_EQ(vdb_increment_add_column(inc, &cell, 1), 0);
         return inc;
       },
       Long(100), Long(100), Long(1)},
      {"append", Db(AppendProc),
       [](const std::string& key) {
         vdb_append_t append = nullptr;
         EXPECT_EQ(vdb_append_create(B(key), key.size(), &append), 0);
         const hb_cell_t cell = Cell("cf", "q", "a");
         EXPECT_EQ(vdb_append_add_column(append, &cell), 0);
         return append;
       },
       "v2", "v2", "a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("k-") + c.what;
    // Its request is held until the flush has been asked for, then answered stale; the tablet has
    // not moved, so the call gives the answer back rather than send it again.
    std::promise<void> arrived;
    std::promise<void> answer;
    const std::shared_future<void> answerNow = answer.get_future().share();
    std::atomic<int> answered = 0;
    cluster.On(c.proc).Once().AnswerBytes([&](const auto&) {
      ++answered;
      arrived.set_value();
      answerNow.wait();
      IncrementResponse incReply;
      AppendResponse appendReply;
      incReply.set_status(ESTALE);
      appendReply.set_status(ESTALE);
      return c.proc.procedure == IncrementProc ? incReply.SerializeAsString()
                                               : appendReply.SerializeAsString();
    });
    struct AnswerAtEnd {
      std::promise<void>& answer;
      bool given = false;
      ~AnswerAtEnd() {
        if (!given) answer.set_value();
      }
    } answerAtEnd{answer};
    const MiniCluster::Gate held = cluster.On(Db(PutProc)).Once().HoldReply();
    std::vector<vdb_put_t> puts;
    std::deque<Awaited> sent;
    std::deque<std::string> values;  // A put's cells are read when its buffer is flushed.
    const auto put = [&](const std::string& row, const std::string& given, bool bufferable) {
      puts.push_back(Put(row));
      const std::string& value = values.emplace_back(given);
      ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B(value), value.size()), 0);
      ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), bufferable), 0);
      ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &sent.emplace_back()), 0);
    };
    put("z-" + key, "x", true);  // In a buffer of the other tablet.
    // Sends the buffer, and waits for its held reply. Should the test end early (or the wait give
    // up), the reply is let go before the flush's future waits for it, or that wait would last
    // until the cluster stops, which comes after.
    std::future<void> sentBuffer = std::async(std::launch::async, [this] { Flush(); });
    const ScopeExit letGo([&] { held.Open(); });
    held.WaitFor(1);
    vdb_mutation_t first = c.make(key);
    ASSERT_EQ(vdb_mutation_set_table(first, kTable, std::strlen(kTable)), 0);
    Awaited firstDone;
    ASSERT_EQ(vdb_mutation_send(client, first, Awaited::Mutation, &firstDone), 0);
    arrived.get_future().wait();
    // Recorded before it returns; due once the first mutation is dequeued.
    std::promise<Called> flushed;
    ASSERT_EQ(vdb_client_flush(client, Fulfil, &flushed), 0);
    put(key, c.later, false);
    answer.set_value();
    answerAtEnd.given = true;
    // Only a put that went ahead of the retry is answered before the buffer's reply.
    EXPECT_EQ(sent.back().WaitFor(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the later put was answered before the retried " << c.what;
    held.Open();
    const Outcome o = firstDone.Wait();
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(answered, 1);
    for (Awaited& one : sent) EXPECT_EQ(one.Wait().err, 0);
    sentBuffer.get();
    EXPECT_EQ(flushed.get_future().get().err, 0);
    const std::vector<CellTuple> cells = Read(key);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(std::get<2>(cells[0]), c.answered);
    EXPECT_EQ(std::get<2>(cells[1]), c.before);
    EXPECT_EQ(vdb_mutation_destroy(first), 0);
    for (vdb_put_t mutation : puts) EXPECT_EQ(vdb_mutation_destroy(mutation), 0);
    cluster.ClearRules();
  }
}

// An unbuffered put whose run is answered "stale table" with no report to come (the lookup of its
// row's tablet, before the row is sent) is stored before a later put of its row. Its worker is
// held between the answer and the retry, as above, by a client flush that waits for a held buffer
// of the other tablet, sent by an earlier flush; the later put, sent meanwhile, must wait for the
// retry, or it is stored first and the retry over it.
TEST_F(TwoTablets, AnUnbufferedPutAnsweredStaleInItsRunIsStoredBeforeALaterPutOfItsRow) {
  std::vector<vdb_put_t> puts;
  std::deque<Awaited> sent;
  const auto put = [&](const char* row, const char* value, bool bufferable) {
    puts.push_back(Put(row));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B(value), strlen(value)), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), bufferable), 0);
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &sent.emplace_back()), 0);
  };
  put("z", "x", true);  // In a buffer of the other tablet, whose lookup is done.
  const MiniCluster::Gate held = cluster.On(Db(PutProc)).Once().HoldReply();
  // Sends the buffer, and waits for its held reply; let go at any early end, as above.
  std::future<void> sentBuffer = std::async(std::launch::async, [this] { Flush(); });
  const ScopeExit letGo([&] { held.Open(); });
  held.WaitFor(1);
  // The lookup is held until the flush has been asked for, then answered stale, as is the one
  // that the call makes again of its own.
  std::promise<void> arrived;
  std::promise<void> answer;
  const std::shared_future<void> answerNow = answer.get_future().share();
  std::atomic<int> answered = 0;
  cluster.On(Db(TabletLookupProc))
      .If<TabletLookupRequest>([](const TabletLookupRequest& r) { return r.key() == "k"; })
      .Times(2)
      .AnswerBytes([&](const auto&) {
        if (answered++ == 0) arrived.set_value();
        answerNow.wait();
        TabletLookupResponse reply;
        reply.set_status(ESTALE);
        return reply.SerializeAsString();
      });
  struct AnswerAtEnd {
    std::promise<void>& answer;
    bool given = false;
    ~AnswerAtEnd() {
      if (!given) answer.set_value();
    }
  } answerAtEnd{answer};
  put("k", "v1", false);
  arrived.get_future().wait();
  // Recorded before it returns; due once the first put of "k" is dequeued.
  std::promise<Called> flushed;
  ASSERT_EQ(vdb_client_flush(client, Fulfil, &flushed), 0);
  put("k", "v2", false);
  answer.set_value();
  answerAtEnd.given = true;
  EXPECT_EQ(sent.back().WaitFor(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the later put was answered before the first one's retry";
  held.Open();
  for (Awaited& one : sent) {
    const Outcome o = one.Wait();
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.calls, 1);
  }
  sentBuffer.get();
  EXPECT_EQ(flushed.get_future().get().err, 0);
  EXPECT_EQ(answered, 2);
  const std::vector<CellTuple> cells = Read("k");
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(std::get<2>(cells[0]), "v2");
  EXPECT_EQ(std::get<2>(cells[1]), "v1");
  for (vdb_put_t mutation : puts) EXPECT_EQ(vdb_mutation_destroy(mutation), 0);
}

// One worker in the normal pool, so that a mutation can be held in its queue.
class OneWorker : public Mutations {
 protected:
  void SetUp() override {
    std::ofstream(test::HomeDir() + "/conf/dbclient.conf", std::ios::app)
        << "fs.vekt.pool.threads=1\nfs.vekt.pool.batch.size=1\n";
    Mutations::SetUp();
  }
};

// The table is replaced at its path while the only worker is busy and an unbuffered put of a row,
// prepared on the old table, waits in the pool's queue. A get finds the table replaced, and a later
// buffered put of the same row, prepared on the new table, may not be stored before the queued
// one: the queued put, answered stale, goes again, and would be stored over it.
TEST_F(OneWorker, APutQueuedForAReplacedTableIsNotOvertakenByALaterPutOfItsRow) {
  vdb_put_t first = Put("k");
  ASSERT_EQ(vdb_put_add_ts_column(first, B("cf"), 2, B("q"), 1, B("v0"), 2, 5), 0);
  ASSERT_EQ(Apply(first).err, 0);  // The table open and its tablet cached.
  // The worker waits for the reply to an unbuffered put of its own row.
  std::promise<void> busyArrived;
  std::promise<void> answerBusy;
  const std::shared_future<void> answerNow = answerBusy.get_future().share();
  cluster.On(Db(PutProc))
      .If<PutRequest>([](const PutRequest& request) {
        return request.compressedrows_size() == 1 &&
               request.compressedrows(0).compressedkeylength() == 4;
      })
      .Times(1)
      .Answer<PutRequest, PutResponse>([&](const PutRequest&, PutResponse&) {
        busyArrived.set_value();
        answerNow.wait();
      });
  struct AnswerAtEnd {
    std::promise<void>& answer;
    bool given = false;
    ~AnswerAtEnd() {
      if (!given) answer.set_value();
    }
  } answerAtEnd{answerBusy};
  std::deque<Awaited> done;
  std::vector<vdb_put_t> puts;
  const auto put = [&](const char* key, const char* value, bool bufferable,
                       const char* tableName = kTable) {
    puts.push_back(Put(key, tableName));
    EXPECT_EQ(vdb_put_add_ts_column(puts.back(), B("cf"), 2, B("q"), 1, B(value), 2, 5), 0);
    EXPECT_EQ(vdb_mutation_set_bufferable(puts.back(), bufferable), 0);
    EXPECT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &done.emplace_back()), 0);
  };
  // Of another table, whose unanswered buffer would keep the get of this one on the pool.
  cluster.CreateTable("/busy", {.families = {{1, "cf"}, {2, "cf2"}}});
  put("busy", "vb", false, "/busy");
  busyArrived.get_future().wait();
  put("k", "v1", false);  // Queued behind the busy worker, on the old table.

  cluster.Remove(kTable);
  const FidMsg replacement =
      cluster.CreateTable(kTable, {.families = {{1, "cf"}, {2, "cf2"}}}).front().table();
  vdb_get_t get = nullptr;
  ASSERT_EQ(vdb_get_create(B("k"), 1, &get), 0);
  ASSERT_EQ(vdb_get_set_table(get, kTable, std::strlen(kTable)), 0);
  // Another client's get, which waits for no mutation of this one.
  hb_client_t other = nullptr;
  ASSERT_EQ(vdb_client_create(conn, &other), 0);
  Awaited read;
  ASSERT_EQ(vdb_get_send(other, get, Awaited::Get, &read), 0);
  // Its first try is answered stale, and its retry opens the path anew; a put sent too soon, still
  // on the old table, would only wait behind the queued one. The retry itself waits for the busy
  // worker, but the new table's schema asked for shows the path being opened on it, which a later
  // put's own open of the path waits for.
  const auto reopened = [&] {
    for (const auto& request : cluster.Requests<GetTableSchemaRequest>(Db(GetTableSchemaProc))) {
      if (request.table().SerializeAsString() == replacement.SerializeAsString()) return true;
    }
    return false;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !reopened(); std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the path was never opened on the new table";
      break;
    }
  }
  put("k", "v2", true);
  answerBusy.set_value();
  answerAtEnd.given = true;
  (void)done[0].Wait();  // The busy put's made-up answer is no reply to its row.
  EXPECT_EQ(done[1].Wait().err, 0);
  EXPECT_EQ(done[2].Wait().err, 0);
  EXPECT_EQ(read.Wait().err, 0);
  Flush();
  EXPECT_TRUE(cluster.Row(replacement, "k").has_value());
  EXPECT_THAT(Read("k"), ElementsAre(CellTuple{"cf", "q", "v2", 5}));
  EXPECT_EQ(vdb_get_destroy(get), 0);
  std::promise<Called> gone;
  EXPECT_EQ(vdb_client_destroy(other, Fulfil, &gone), 0);
  EXPECT_EQ(gone.get_future().get().err, 0);
  for (vdb_put_t mutation : puts) EXPECT_EQ(vdb_mutation_destroy(mutation), 0);
}

// One worker of each pool, so that a callback that flushes holds the only worker its kind has.
class OneWorkerEach : public Mutations {
 protected:
  void SetUp() override {
    std::ofstream(test::HomeDir() + "/conf/dbclient.conf", std::ios::app)
        << "fs.vekt.pool.threads=1\nfs.vekt.highpri.pool.threads=1\nfs.vekt.pool.batch.size=1\n";
    Mutations::SetUp();
  }
};

// A put whose callback flushes the client, and the outcomes of both.
struct FlushingPut {
  static void Sent(int32_t err, hb_client_t client, hb_mutation_t, hb_result_t result, void* x) {
    auto* self = static_cast<FlushingPut*>(x);
    if (result != nullptr) vdb_result_destroy(result);
    self->sent.set_value(err);
    if (vdb_client_flush(client, Flushed, self) != 0) self->flushed.set_value(-1);
  }
  static void Flushed(int32_t err, hb_client_t, void* x) {
    static_cast<FlushingPut*>(x)->flushed.set_value(err);
  }

  std::promise<int32_t> sent, flushed;
};

// Callbacks that flush the client while the only worker of their pool would be needed: the
// unbuffered put goes out on the one worker of the normal pool with the buffered row before it,
// and once the server answers, the callbacks (one on each pool's only worker) flush the rows
// buffered meanwhile, which the server holds. A flush inside a callback waits for what is on the
// wire and the write queue's flushers, never for a worker, so once the server lets the second put
// go every put and every flush is called back once, without error.
TEST_F(OneWorkerEach, CallbacksThatFlushOnTheOnlyWorkersStillAllComplete) {
  const MiniCluster::Gate gate = cluster.On(Db(PutProc)).Hold();
  const struct {
    const char* key;
    bool buffered;
  } kPuts[] = {{"b0", true}, {"u1", false}, {"b2", true}, {"b3", true}};
  std::deque<FlushingPut> outcomes(std::size(kPuts));
  std::vector<vdb_put_t> puts;
  for (size_t i = 0; i < std::size(kPuts); ++i) {
    puts.push_back(Put(kPuts[i].key));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("v"), 1), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), kPuts[i].buffered), 0);
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), FlushingPut::Sent, &outcomes[i]), 0);
    if (i == 1) gate.WaitFor(1);  // The unbuffered put is on the wire, from the worker.
  }
  gate.Release(0);
  // The flush in a callback sent the rows buffered after it, and its worker waits for them.
  gate.WaitFor(2);
  EXPECT_EQ(outcomes[1].sent.get_future().get(), 0);
  std::future<int32_t> waiting = outcomes[1].flushed.get_future();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.Open();
  const auto bound = std::chrono::seconds(30);
  ASSERT_EQ(waiting.wait_for(bound), std::future_status::ready) << "a flush inside hangs";
  EXPECT_EQ(waiting.get(), 0);
  for (size_t i = 0; i < std::size(kPuts); ++i) {
    SCOPED_TRACE(kPuts[i].key);
    if (i != 1) {
      std::future<int32_t> sent = outcomes[i].sent.get_future();
      ASSERT_EQ(sent.wait_for(bound), std::future_status::ready) << "never called back";
      EXPECT_EQ(sent.get(), 0);
      std::future<int32_t> flushed = outcomes[i].flushed.get_future();
      ASSERT_EQ(flushed.wait_for(bound), std::future_status::ready) << "a flush inside hangs";
      EXPECT_EQ(flushed.get(), 0);
    }
    EXPECT_THAT(Read(kPuts[i].key), ElementsAre(FieldsAre("cf", "q", "v", testing::_)));
  }
  EXPECT_EQ(gate.arrived(), 2u);
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

// Two puts of one cell and version from one thread while the only worker is busy: the first, sent
// unbuffered, waits in the pool's queue, and the second, buffered, which the sending thread could
// take into a buffer at once, still goes in after it (a row in an open buffer would go out ahead
// of the unbuffered one that joins it), so the server keeps the second's value.
TEST_F(OneWorkerEach, ALaterPutOfACellDoesNotOvertakeOneStillQueued) {
  const MiniCluster::Gate gate = cluster.On(Db(PutProc)).Hold();
  vdb_put_t busy = Put("u");
  ASSERT_EQ(vdb_put_add_column(busy, "cf", 2, B("q"), 1, B("v"), 1), 0);
  ASSERT_EQ(vdb_mutation_set_bufferable(busy, false), 0);
  Awaited busyDone;
  ASSERT_EQ(vdb_mutation_send(client, busy, Awaited::Mutation, &busyDone), 0);
  gate.WaitFor(1);  // The worker waits for its reply.
  const char* const kValues[] = {"v1", "v2"};
  std::vector<vdb_put_t> puts;
  std::deque<Awaited> done(std::size(kValues));
  for (size_t i = 0; i < std::size(kValues); ++i) {
    puts.push_back(Put("k"));
    ASSERT_EQ(vdb_put_add_ts_column(puts.back(), B("cf"), 2, B("q"), 1, B(kValues[i]), 2, 5), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), i != 0), 0);
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &done[i]), 0);
  }
  gate.Open();
  EXPECT_EQ(busyDone.Wait().err, 0);
  Flush();
  for (Awaited& each : done) EXPECT_EQ(each.Wait().err, 0);
  EXPECT_THAT(Read("k"), ElementsAre(CellTuple{"cf", "q", "v2", 5}));
  EXPECT_EQ(vdb_mutation_destroy(busy), 0);
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

// Threads that send buffered puts of a few keys each through one client, every tenth unbuffered,
// and flush it now and then: each put is called back once without error, each flush after every
// put its thread sent before it, and each key ends with one of its thread's values.
TEST_F(Mutations, PutsOfThreadsThroughBothPathsWithFlushesBetweenAreEachCalledBackOnce) {
  constexpr int kThreads = 4, kPuts = 300, kKeys = 6, kFlushEvery = 40;
  struct Sent {
    std::atomic<int> calls = 0, err = 0;
  };
  struct Flushing {
    const std::deque<Sent>* sent;
    size_t upTo;  // Of its thread's puts, those sent before it.
    std::atomic<int> early = 0, err = -1;
    std::promise<void> done;
  };
  const auto keyOf = [](int t, int i) {
    return "s" + std::to_string(t) + "-" + std::to_string(i % kKeys);
  };
  std::vector<std::vector<vdb_put_t>> puts(kThreads);
  std::vector<std::deque<Sent>> sent(kThreads);
  std::vector<std::deque<Flushing>> flushes(kThreads);
  std::vector<std::string> values;
  for (int i = 0; i < kPuts; ++i) values.push_back("v" + std::to_string(i));
  for (int t = 0; t < kThreads; ++t) {
    sent[t].resize(kPuts);
    for (int i = 0; i < kPuts; ++i) {
      vdb_put_t put = Put(keyOf(t, i));
      ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B(values[i]), values[i].size()), 0);
      ASSERT_EQ(vdb_mutation_set_bufferable(put, i % 10 != 9), 0);
      puts[t].push_back(put);
    }
  }
  const hb_mutation_cb onSent = [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result,
                                   void* x) {
    if (result != nullptr) vdb_result_destroy(result);
    auto* one = static_cast<Sent*>(x);
    if (err != 0) one->err = err;
    ++one->calls;
  };
  const hb_client_flush_cb onFlushed = [](int32_t err, hb_client_t, void* x) {
    auto* flush = static_cast<Flushing*>(x);
    for (size_t i = 0; i < flush->upTo; ++i) {
      if ((*flush->sent)[i].calls == 0) ++flush->early;
    }
    flush->err = err;
    flush->done.set_value();
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        EXPECT_EQ(vdb_mutation_send(client, puts[t][i], onSent, &sent[t][i]), 0);
        if (i % kFlushEvery != kFlushEvery - 1) continue;
        Flushing& flush = flushes[t].emplace_back();
        flush.sent = &sent[t];
        flush.upTo = static_cast<size_t>(i) + 1;
        EXPECT_EQ(vdb_client_flush(client, onFlushed, &flush), 0);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  Flush();
  for (int t = 0; t < kThreads; ++t) {
    for (Flushing& flush : flushes[t]) {
      ASSERT_EQ(flush.done.get_future().wait_for(std::chrono::seconds(30)),
                std::future_status::ready);
      EXPECT_EQ(flush.err, 0);
      EXPECT_EQ(flush.early, 0) << "a flush of thread " << t << " came before its puts";
    }
    for (int i = 0; i < kPuts; ++i) {
      EXPECT_EQ(sent[t][i].calls, 1) << t << " " << i;
      EXPECT_EQ(sent[t][i].err, 0) << t << " " << i;
    }
    for (int k = 0; k < kKeys; ++k) {
      const std::vector<CellTuple> cells = Read(keyOf(t, k));
      ASSERT_FALSE(cells.empty()) << keyOf(t, k);
      const std::string& value = std::get<2>(cells.front());
      EXPECT_TRUE(std::find(values.begin(), values.end(), value) != values.end()) << value;
    }
    for (vdb_put_t put : puts[t]) EXPECT_EQ(vdb_mutation_destroy(put), 0);
  }
}

class FourTablets : public Mutations {
 protected:
  void SetUp() override {
    splitKeys = {"g", "m", "t"};
    Mutations::SetUp();
  }
};

// Senders put buffered rows over four tablets while another thread flushes the client again and
// again: each flush is called back only once every row whose send had returned when the flush was
// asked for, on whichever thread, has been called back.
TEST_F(FourTablets, AFlushWaitsForEveryRowThatAnotherThreadsSendReturnedBeforeIt) {
  constexpr int kThreads = 4, kPuts = 400;
  struct Sent {
    std::atomic<int> calls = 0, err = 0;
  };
  struct Flushing {
    const std::vector<std::deque<Sent>>* sent;
    std::array<int, kThreads> upTo{};  // Of each thread's puts, those whose send had returned.
    std::atomic<int> early = 0, err = -1;
    std::promise<void> done;
  };
  const auto keyOf = [](int t, int i) {
    return std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(t) + "-" +
           std::to_string(i);
  };
  std::vector<std::vector<vdb_put_t>> puts(kThreads);
  std::vector<std::deque<Sent>> sent(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    sent[t].resize(kPuts);
    for (int i = 0; i < kPuts; ++i) {
      vdb_put_t put = Put(keyOf(t, i));
      ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
      ASSERT_EQ(vdb_mutation_set_bufferable(put, true), 0);
      puts[t].push_back(put);
    }
  }
  const hb_mutation_cb onSent = [](int32_t err, hb_client_t, hb_mutation_t, hb_result_t result,
                                   void* x) {
    if (result != nullptr) vdb_result_destroy(result);
    auto* one = static_cast<Sent*>(x);
    if (err != 0) one->err = err;
    ++one->calls;
  };
  const hb_client_flush_cb onFlushed = [](int32_t err, hb_client_t, void* x) {
    auto* flush = static_cast<Flushing*>(x);
    for (size_t t = 0; t < flush->upTo.size(); ++t) {
      for (int i = 0; i < flush->upTo[t]; ++i) {
        if ((*flush->sent)[t][static_cast<size_t>(i)].calls == 0) ++flush->early;
      }
    }
    flush->err = err;
    flush->done.set_value();
  };
  std::array<std::atomic<int>, kThreads> returned{};
  std::atomic<int> sending = kThreads;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        EXPECT_EQ(vdb_mutation_send(client, puts[t][i], onSent, &sent[t][i]), 0);
        returned[t].store(i + 1);
      }
      --sending;
    });
  }
  std::deque<Flushing> flushes;
  while (sending > 0) {
    Flushing& flush = flushes.emplace_back();
    flush.sent = &sent;
    for (int t = 0; t < kThreads; ++t) flush.upTo[t] = returned[t].load();
    ASSERT_EQ(vdb_client_flush(client, onFlushed, &flush), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  for (std::thread& sender : senders) sender.join();
  Flush();
  EXPECT_GT(flushes.size(), 1u);
  for (Flushing& flush : flushes) {
    ASSERT_EQ(flush.done.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    EXPECT_EQ(flush.err, 0);
    EXPECT_EQ(flush.early, 0) << "a flush came before rows sent earlier on another thread";
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPuts; ++i) {
      EXPECT_EQ(sent[t][i].calls, 1) << t << " " << i;
      EXPECT_EQ(sent[t][i].err, 0) << t << " " << i;
    }
    for (int i = 0; i < kPuts; i += 37) EXPECT_FALSE(Read(keyOf(t, i)).empty()) << keyOf(t, i);
    for (vdb_put_t put : puts[t]) EXPECT_EQ(vdb_mutation_destroy(put), 0);
  }
}

// Three workers, each taking as many queued handles at once as the default batch allows.
class ThreeWorkers : public Mutations {
 protected:
  void SetUp() override {
    std::ofstream(test::HomeDir() + "/conf/dbclient.conf", std::ios::app)
        << "fs.vekt.pool.threads=3\n";
    Mutations::SetUp();
  }
};

// Unbuffered puts that queue while every worker waits on a reply are taken together by the first
// worker to be free, which sends one of them and waits again: the other goes to the next worker
// to be free, instead of waiting behind that reply, so the server sees the fifth put while the
// fourth is still held.
TEST_F(ThreeWorkers, UnbufferedPutsQueuedTogetherDoNotWaitForEachOthersReplies) {
  const MiniCluster::Gate gate = cluster.On(Db(PutProc)).Hold();
  // A wait that fails lets the held puts go, so that the client's destroy ends.
  const struct OpenAtEnd {
    const MiniCluster::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
  constexpr size_t kPuts = 5;
  std::vector<vdb_put_t> puts;
  std::deque<Awaited> sent(kPuts);
  for (size_t i = 0; i < kPuts; ++i) {
    puts.push_back(Put("k" + std::to_string(i)));
    ASSERT_EQ(vdb_put_add_column(puts.back(), "cf", 2, B("q"), 1, B("v"), 1), 0);
    ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), false), 0);
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &sent[i]), 0);
    if (i < 3) gate.WaitFor(i + 1);  // Each of the first three holds a worker.
  }
  gate.Release(0);
  EXPECT_EQ(sent[0].Wait().err, 0);
  gate.WaitFor(4);
  gate.Release(1);
  EXPECT_EQ(sent[1].Wait().err, 0);
  gate.WaitFor(5);
  gate.Open();
  for (size_t i = 2; i < kPuts; ++i) EXPECT_EQ(sent[i].Wait().err, 0) << i;
  EXPECT_EQ(gate.arrived(), kPuts);
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
  EXPECT_THAT(Read("k4"), ElementsAre(FieldsAre("cf", "q", "v", testing::_)));
}

// Two unbuffered puts of one cell queued together, and one of another row behind them, while every
// worker waits on a reply. The worker that sends the first hands the other two on, but the second
// goes out only once the first is answered, while the put of the other row goes at once: the
// server keeps the second's value.
TEST_F(ThreeWorkers, AnUnbufferedPutHandedOnWaitsForTheAnswerToAnEarlierOneOfItsRow) {
  const MiniCluster::Gate gate = cluster.On(Db(PutProc)).Hold();
  const struct OpenAtEnd {
    const MiniCluster::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
  const struct {
    const char* key;
    const char* value;
  } kPuts[] = {{"b0", "v"}, {"b1", "v"}, {"b2", "v"}, {"k", "v1"}, {"k", "v2"}, {"xx", "v"}};
  std::vector<vdb_put_t> puts;
  std::deque<Awaited> sent(std::size(kPuts));
  for (size_t i = 0; i < std::size(kPuts); ++i) {
    puts.push_back(Put(kPuts[i].key));
    ASSERT_EQ(vdb_put_add_ts_column(puts.back(), B("cf"), 2, B("q"), 1, B(kPuts[i].value),
                                    strlen(kPuts[i].value), 5),
              0);
    ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), false), 0);
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &sent[i]), 0);
    if (i < 3) gate.WaitFor(i + 1);  // Each of the first three holds a worker.
  }
  // The first free worker takes the rest together and sends the first of k; the next takes what
  // it handed on; the last is left the put of xx.
  for (size_t i = 0; i < 3; ++i) {
    gate.Release(i);
    EXPECT_EQ(sent[i].Wait().err, 0);
  }
  gate.WaitFor(5);
  const auto keyLengths = [&] {
    std::vector<uint32_t> lengths;
    for (const PutRequest& request : cluster.Requests<PutRequest>(Db(PutProc))) {
      lengths.push_back(request.compressedrows(0).compressedkeylength());
    }
    return lengths;
  };
  // Whichever of the two free workers sends it, xx may reach the server before the first of k.
  EXPECT_THAT(keyLengths(), testing::UnorderedElementsAre(2, 2, 2, 1, 2))
      << "the second put of k went out while the first was on the wire";
  gate.Open();
  for (size_t i = 3; i < std::size(kPuts); ++i) EXPECT_EQ(sent[i].Wait().err, 0) << i;
  const std::vector<uint32_t> all = keyLengths();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back(), 1u);
  EXPECT_THAT(Read("k"), ElementsAre(CellTuple{"cf", "q", "v2", 5}));
  for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
}

// Puts of a few rows sent one after another without waiting, unbuffered or buffered behind the
// queued ones: a worker that takes the next while another is still on its way to the table layer
// with the one before must not send it first. Each row holds its last round.
TEST_F(ThreeWorkers, PutsOfOneRowTakenByTwoWorkersKeepTheirOrder) {
  constexpr int kRounds = 200, kKeys = 2;
  std::vector<std::string> values;
  for (int round = 0; round < kRounds; ++round) values.push_back(std::to_string(round));
  for (const bool bufferable : {false, true}) {
    SCOPED_TRACE(bufferable ? "buffered" : "unbuffered");
    std::vector<vdb_put_t> puts;
    std::deque<Awaited> sent;
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < kKeys; ++k) {
        puts.push_back(Put("k" + std::to_string(k)));
        const std::string& value = values[round];
        ASSERT_EQ(
            vdb_put_add_ts_column(puts.back(), B("cf"), 2, B("q"), 1, B(value), value.size(), 5),
            0);
        // The first goes to a worker, which keeps the later buffered ones on the pool too.
        ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), bufferable && puts.size() > 1), 0);
        ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &sent.emplace_back()),
                  0);
      }
    }
    Flush();
    for (Awaited& one : sent) EXPECT_EQ(one.Wait().err, 0);
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_THAT(Read("k" + std::to_string(k)),
                  ElementsAre(CellTuple{"cf", "q", values.back(), 5}))
          << "k" << k;
    }
    for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
  }
}

// A put of a row answered "stale table" goes again against the table opened anew, and a later put
// of the row that was sent while the first was on the wire is not stored before that retry: the
// server keeps the later value. The later put was sent at once, or buffered and flushed behind the
// first, or left in its buffer; in the first case a put of another row, sent after it, is answered
// first, which it is only once the later put of the row is ordered behind the first.
TEST_F(ThreeWorkers, APutRetriedAfterAStaleTableIsStoredBeforeALaterPutOfItsRow) {
  enum class Later { kSentAtOnce, kFlushedBehind, kLeftInItsBuffer };
  const struct {
    const char* what;
    Later later;
  } kCases[] = {{"sent at once", Later::kSentAtOnce},
                {"flushed behind", Later::kFlushedBehind},
                {"left in its buffer", Later::kLeftInItsBuffer}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const bool atOnce = c.later == Later::kSentAtOnce;
    const std::string key = std::string("k-") + c.what;
    // The first put's request is held, then answered stale, as is the one resend that a call makes
    // of its own after a stale answer.
    std::promise<void> arrived;
    std::promise<void> answer;
    const std::shared_future<void> answerNow = answer.get_future().share();
    std::atomic<int> answered = 0;
    cluster.On(Db(PutProc))
        .If<PutRequest>([length = key.size()](const PutRequest& request) {
          return request.compressedrows_size() == 1 &&
                 request.compressedrows(0).compressedkeylength() == length;
        })
        .Times(2)
        .Answer<PutRequest, PutResponse>([&](const PutRequest&, PutResponse& reply) {
          if (answered++ == 0) arrived.set_value();
          answerNow.wait();
          reply.set_status(ESTALE);
        });
    struct AnswerAtEnd {
      std::promise<void>& answer;
      bool given = false;
      ~AnswerAtEnd() {
        if (!given) answer.set_value();
      }
    } answerAtEnd{answer};
    std::vector<vdb_put_t> puts;
    std::deque<Awaited> sent;
    const auto send = [&](const std::string& row, const char* value) {
      puts.push_back(Put(row));
      ASSERT_EQ(
          vdb_put_add_ts_column(puts.back(), B("cf"), 2, B("q"), 1, B(value), strlen(value), 5), 0);
      ASSERT_EQ(vdb_mutation_set_bufferable(puts.back(), !atOnce), 0);
      ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &sent.emplace_back()), 0);
    };
    // A flush waits for the buffers that it sends to be answered.
    std::vector<std::future<void>> flushes;
    const auto flush = [&] {
      flushes.push_back(std::async(std::launch::async, [this] { Flush(); }));
    };
    send(key, "v1");
    if (!atOnce) flush();
    arrived.get_future().wait();
    send(key, "v2");
    if (c.later == Later::kFlushedBehind) flush();
    if (atOnce) {
      send("other-" + key, "v");
      EXPECT_EQ(sent.back().Wait().err, 0);
    }
    answer.set_value();
    answerAtEnd.given = true;
    EXPECT_EQ(sent[0].Wait().err, 0);
    EXPECT_EQ(sent[1].Wait().err, 0);
    EXPECT_EQ(answered, 2);
    for (std::future<void>& done : flushes) done.get();
    Flush();
    EXPECT_THAT(Read(key), ElementsAre(CellTuple{"cf", "q", "v2", 5}));
    for (vdb_put_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
    cluster.ClearRules();
  }
}

// An increment is called back once its turn among the mutations is over: a put that its callback
// sends, and waits for, is taken up and stored rather than wait for that turn to end.
TEST_F(ThreeWorkers, APutSentFromAnIncrementsCallbackIsNotHeldBehindIt) {
  struct Inner {
    vdb_put_t put = nullptr;
    Awaited sent;
    std::future<Outcome> outcome;
    std::future_status status = std::future_status::deferred;
    std::promise<void> done;
  } inner;
  inner.put = Put("n");
  ASSERT_EQ(vdb_put_add_column(inner.put, "cf", 2, B("q"), 1, B("after"), 5), 0);
  ASSERT_EQ(vdb_mutation_set_bufferable(inner.put, false), 0);
  vdb_increment_t inc = nullptr;
  ASSERT_EQ(vdb_increment_create(B("n"), 1, &inc), 0);
  ASSERT_EQ(vdb_mutation_set_table(inc, kTable, 2), 0);
  const hb_cell_t cell = Cell("cf", "a");
  ASSERT_EQ(vdb_increment_add_column(inc, &cell, 1), 0);
  const hb_mutation_cb onIncremented = [](int32_t, hb_client_t client, hb_mutation_t,
                                          hb_result_t result, void* x) {
    if (result != nullptr) vdb_result_destroy(result);
    auto* in = static_cast<Inner*>(x);
    EXPECT_EQ(vdb_mutation_send(client, in->put, Awaited::Mutation, &in->sent), 0);
    in->outcome = std::async(std::launch::async, [in] { return in->sent.Wait(); });
    in->status = in->outcome.wait_for(std::chrono::seconds(20));
    in->done.set_value();
  };
  ASSERT_EQ(vdb_mutation_send(client, inc, onIncremented, &inner), 0);
  inner.done.get_future().wait();
  EXPECT_EQ(inner.status, std::future_status::ready) << "the put waited for the callback to end";
  EXPECT_EQ(inner.outcome.get().err, 0);
  EXPECT_THAT(Read("n"), testing::Contains(FieldsAre("cf", "q", "after", testing::_)));
  EXPECT_EQ(vdb_mutation_destroy(inner.put), 0);
  EXPECT_EQ(vdb_mutation_destroy(inc), 0);
}

// The table service's own decoder takes the row only with its families in id order and its
// qualifiers sorted, newest first; a whole-row delete sends no cells. Both are answered with a
// result without cells, a failed write with none.
TEST_F(Mutations, PutsGoOutSortedAsTheTableServiceReadsThem) {
  vdb_put_t put = Put("k");
  const std::vector<std::tuple<std::string, std::string, int64_t>> kAdded = {
      {"cf2", "b", 1}, {"cf", "z", 1}, {"cf", "\xff", 1}, {"cf", "a", 1}, {"cf", "a", 5}};
  for (const auto& [family, qualifier, ts] : kAdded) {
    ASSERT_EQ(vdb_put_add_ts_column(put, B(family), family.size(), B(qualifier), qualifier.size(),
                                    B(qualifier), qualifier.size(), ts),
              0);
  }
  // A write that fails is called back without a result.
  vdb_put_t failing = Put("f");
  ASSERT_EQ(vdb_put_add_column(failing, "cf", 2, B("q"), 1, B("v"), 1), 0);
  cluster.On(Db(PutProc)).Once().Fail(EIO);
  const Outcome failed = Apply(failing);
  EXPECT_EQ(failed.err, EIO);
  EXPECT_FALSE(failed.gotResult);
  const Outcome putDone = Apply(put);
  EXPECT_EQ(putDone.err, 0);
  EXPECT_TRUE(putDone.gotResult);
  EXPECT_THAT(putDone.rows.front(), IsEmpty());
  Flush();
  EXPECT_THAT(Read("k"),
              ElementsAre(CellTuple{"cf", "a", "a", 5}, CellTuple{"cf", "a", "a", 1},
                          CellTuple{"cf", "z", "z", 1}, CellTuple{"cf", "\xff", "\xff", 1},
                          CellTuple{"cf2", "b", "b", 1}));
  vdb_delete_t del = nullptr;
  ASSERT_EQ(vdb_delete_create(B("k"), 1, &del), 0);
  ASSERT_EQ(vdb_mutation_set_table(del, kTable, 2), 0);
  ASSERT_EQ(vdb_put_add_column(del, "cf", 2, B("q"), 1, B("v"), 1), 0);  // Not written.
  cluster.ClearCalls();
  const Outcome delDone = Apply(del);
  EXPECT_EQ(delDone.err, 0);
  EXPECT_TRUE(delDone.gotResult);
  EXPECT_THAT(delDone.rows.front(), IsEmpty());
  Flush();
  const auto sent = cluster.Requests<PutRequest>(Db(PutProc));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].compressedrows(0).isdelete());
  EXPECT_EQ(sent[0].compressedrows(0).families_size(), 0);
  EXPECT_THAT(Read("k"), IsEmpty());
}

// Buffered rows as the node stores them, each sent from the caller's thread and flushed together.
// Every family name is the leading bytes of a longer text, so a lookup that read the name up to a
// terminator would put the cells in the other family or in none.
TEST_F(Mutations, BufferedRowsAreStoredAsTheirCallsMadeThem) {
  const std::string names = "cf2";  // "cf" is its first two bytes.
  const std::string longKey(2000, 'L');
  vdb_put_t seed = Put("gone");
  ASSERT_EQ(vdb_put_add_column(seed, "cf", 2, B("q"), 1, B("v"), 1), 0);
  ASSERT_EQ(Apply(seed).err, 0);
  struct Row {
    const char* what;
    std::string key;
    bool isDelete;
    // Family length (2: "cf", 3: "cf2"), qualifier, value (empty: a cell record's empty value).
    std::vector<std::tuple<size_t, std::string, std::string>> cells;
  };
  std::vector<Row> rows;
  Row many{"many cells, past the first room's blocks", "many", false, {}};
  for (int i = 0; i < 40; ++i) {
    many.cells.emplace_back(2, "q" + std::to_string(100 + i), "v" + std::to_string(i));
  }
  rows.push_back(many);
  rows.push_back({"a long key", longKey, false, {{2, "q", "long"}}});
  rows.push_back({"families in turn",
                  "fams",
                  false,
                  {{3, "b", "2b"}, {2, "a", "1a"}, {3, "a", "2a"}, {2, "b", "1b"}}});
  rows.push_back({"a delete among puts", "gone", true, {}});
  rows.push_back({"an empty value", "empty", false, {{2, "e", ""}, {3, "f", "x"}}});

  std::deque<Awaited> awaited;
  for (const Row& row : rows) {
    const std::string& key = keys.emplace_back(row.key);
    vdb_mutation_t m = nullptr;
    if (row.isDelete) {
      ASSERT_EQ(vdb_delete_create(B(key), key.size(), &m), 0);
    } else {
      ASSERT_EQ(vdb_put_create(B(key), key.size(), &m), 0);
    }
    ASSERT_EQ(vdb_mutation_set_table(m, kTable, std::strlen(kTable)), 0);
    for (const auto& [familyLen, qualifier, value] : row.cells) {
      hb_cell_t cell = Cell("", qualifier.c_str(), value.c_str(), 7);
      cell.family = const_cast<byte_t*>(B(names));
      cell.family_len = familyLen;
      ASSERT_EQ(vdb_put_add_cell(m, &cell), 0) << row.what;
    }
    ASSERT_EQ(vdb_mutation_set_bufferable(m, true), 0);
    ASSERT_EQ(vdb_mutation_send(client, m, Awaited::Mutation, &awaited.emplace_back()), 0);
  }
  Flush();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Outcome o = awaited[i].Wait();
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(vdb_mutation_destroy(o.handle), 0);
  }
  // A get returns a row's families in order and each family's cells by qualifier.
  const auto stored = [](std::vector<std::tuple<size_t, std::string, std::string>> cells) {
    std::vector<CellTuple> want;
    for (const auto& [familyLen, qualifier, value] : cells) {
      want.emplace_back(std::string("cf2", familyLen), qualifier, value, 7);
    }
    std::ranges::sort(want);
    return want;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Read(row.key), stored(row.cells));
  }
}

// A mutation moved to another row before it is sent changes that row only.
TEST_F(Mutations, ARowSetAfterCreationIsTheRowWritten) {
  vdb_put_t put = Put("old");
  ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B("v"), 1), 0);
  ASSERT_EQ(vdb_mutation_set_row(put, B("new"), 3), 0);
  EXPECT_EQ(Apply(put).err, 0);
  Flush();
  EXPECT_THAT(Read("old"), IsEmpty());
  EXPECT_THAT(Read("new"), ElementsAre(testing::FieldsAre("cf", "q", "v", testing::_)));
}

TEST_F(Mutations, IncrementsSendTheirAmountsInOrderAndAWrongReplyIsRefused) {
  vdb_increment_t inc = nullptr;
  ASSERT_EQ(vdb_increment_create(B("n"), 1, &inc), 0);
  ASSERT_EQ(vdb_mutation_set_table(inc, kTable, 2), 0);
  const hb_cell_t cells[] = {Cell("cf2", "x"), Cell("cf", "b"), Cell("cf", "a", "ignored")};
  const int64_t amounts[] = {7, -5, 3};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(vdb_increment_add_column(inc, &cells[i], amounts[i]), 0);
  const Outcome o = Apply(inc);
  EXPECT_EQ(o.err, 0);
  ASSERT_TRUE(o.gotResult);
  EXPECT_THAT(o.rows.front(),
              ElementsAre(CellTuple{"cf", "a", Long(3), std::get<3>(o.rows.front()[0])},
                          CellTuple{"cf", "b", Long(-5), std::get<3>(o.rows.front()[1])},
                          CellTuple{"cf2", "x", Long(7), std::get<3>(o.rows.front()[2])}));
  const auto sent = cluster.Requests<IncrementRequest>(Db(IncrementProc));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].amount(), ElementsAre(3, -5, 7));
  ASSERT_EQ(sent[0].constraint().qualifiers_size(), 2);
  EXPECT_THAT(sent[0].constraint().qualifiers(0).qualifiers(), ElementsAre("a", "b"));
  ASSERT_TRUE(sent[0].constraint().has_readallcfs());
  EXPECT_FALSE(sent[0].constraint().readallcfs());

  cluster.On(Db(IncrementProc)).EditReply<IncrementResponse>([](IncrementResponse& reply) {
    reply.mutable_cells()->RemoveLast();
  });
  ASSERT_EQ(vdb_increment_create(B("n"), 1, &inc), 0);
  ASSERT_EQ(vdb_mutation_set_table(inc, kTable, 2), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(vdb_increment_add_column(inc, &cells[i], amounts[i]), 0);
  const Outcome wrong = Apply(inc);
  EXPECT_EQ(wrong.err, -EINVAL);
  EXPECT_FALSE(wrong.gotResult);
}

// An object-store put goes to the index service with what its cells mean; the bypass flag is no
// cell of the row.
TEST_F(Mutations, AnObjectStorePutCarriesItsIndexInformation) {
  // The index puts the new tag version on the condition that the row holds the one before.
  vdb_put_t before = nullptr;
  ASSERT_EQ(vdb_put_create(B("obj"), 3, &before), 0);
  ASSERT_EQ(vdb_mutation_set_table(before, kTable, 2), 0);
  ASSERT_EQ(vdb_put_add_column(before, "cf", 2, B("tv"), 2, B("4"), 1), 0);
  EXPECT_EQ(Apply(before).err, 0);
  Flush();
  vdb_put_t put = nullptr;
  ASSERT_EQ(vdb_put_create_common(B("obj"), 3, &put, 5), 0);
  ASSERT_EQ(vdb_mutation_set_table(put, kTable, 2), 0);
  const std::string size("\0\0\0\0\0\0\x04\0", 8);
  ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("size"), 4, B(size), 8), 0);
  ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("byPassGov"), 9, B("1"), 1), 0);
  ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("tv"), 2, B("5"), 1), 0);
  EXPECT_EQ(Apply(put).err, 0);
  Flush();
  const auto sent = cluster.Requests<PutRequest>({ProgramId::ZSIServer, 1});
  ASSERT_EQ(sent.size(), 1u);
  const ZSIRowInfo& info = sent[0].compressedrows(0).zsirowinfo();
  EXPECT_EQ(info.actions(), 32u | 32768u);
  EXPECT_EQ(info.objsize(), 1024u);
  EXPECT_EQ(info.chkqual(), "tv");
  EXPECT_EQ(info.chkvalue(), "4");
  EXPECT_THAT(Read("obj"), ElementsAre(FieldsAre("cf", "size", size, testing::_),
                                       FieldsAre("cf", "tv", "5", testing::_),
                                       FieldsAre("cf", "tv", "4", testing::_)));
}

// The room a key that asks for a version id ends with, which the index service fills.
const std::string kRoom = std::string("#W") + std::string(10, '\0');

// Object-store puts asking for a version id, or not, sent buffered; their outcomes once flushed.
std::vector<Outcome> SendZsiPuts(vdb_client_t client,
                                 const std::vector<std::pair<std::string, bool>>& puts) {
  std::deque<Awaited> awaited(puts.size());
  std::vector<vdb_put_t> made;
  for (size_t i = 0; i < puts.size(); ++i) {
    vdb_put_t put = nullptr;
    EXPECT_EQ(vdb_put_create_common(B(puts[i].first), puts[i].first.size(), &put, 5), 0);
    EXPECT_EQ(vdb_mutation_set_table(put, "/t", 2), 0);
    EXPECT_EQ(vdb_put_add_column(put, "cf", 2, B("size"), 4, B("12345678"), 8), 0);
    EXPECT_EQ(vdb_put_set_generate_versionid(put, puts[i].second), 0);
    EXPECT_EQ(vdb_mutation_send(client, put, Awaited::Mutation, &awaited[i]), 0);
    made.push_back(put);
  }
  std::promise<Called> flushed;
  EXPECT_EQ(vdb_client_flush(client, Fulfil, &flushed), 0);
  (void)flushed.get_future().get();  // A refused row fails the flush, too.
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < puts.size(); ++i) {
    outcomes.push_back(awaited[i].Wait());
    EXPECT_EQ(vdb_mutation_destroy(made[i]), 0);
  }
  return outcomes;
}

// Each put that asks gets the id the index service made for its own row, also when that row, not
// the first, had to go again on its own; the row is stored under its key with that id in the room.
TEST_F(Mutations, AVersionIdTheIndexServiceMadeReachesItsOwnPutsResult) {
  EXPECT_EQ(vdb_put_set_generate_versionid(nullptr, true), EINVAL);
  cluster.EditTablet(cluster.Tablets(table).front().fid(), [](auto& tablet) {
    auto* busy = tablet.add_rowrefusals();
    busy->set_key("c" + kRoom);
    busy->set_status(EAGAIN);
    busy->set_times(1);
  });
  const std::vector<Outcome> o = SendZsiPuts(client, {{"a", true}, {"b", false}, {"c", true}});
  ASSERT_EQ(o.size(), 3u);
  for (const Outcome& each : o) {
    EXPECT_EQ(each.err, 0);
    EXPECT_TRUE(each.gotResult);
  }
  ASSERT_TRUE(o[0].versionId && o[2].versionId);
  EXPECT_EQ(o[0].versionId->size(), 10u);
  EXPECT_EQ(o[2].versionId->size(), 10u);
  EXPECT_NE(*o[0].versionId, *o[2].versionId);
  EXPECT_FALSE(o[1].versionId);
  EXPECT_TRUE(cluster.Row(table, "a#W" + *o[0].versionId).has_value());
  EXPECT_TRUE(cluster.Row(table, "b").has_value());
  EXPECT_TRUE(cluster.Row(table, "c#W" + *o[2].versionId).has_value());
  EXPECT_FALSE(cluster.Row(table, "c" + kRoom).has_value());
}

// Without an id in the reply, the put's result carries none; a refused row has no result.
TEST_F(Mutations, APutWhoseReplyHoldsNoVersionIdGetsNone) {
  const MiniCluster::Proc indexPut{ProgramId::ZSIServer, 1};
  const struct {
    const char* what;
    std::function<void()> fault;
    int32_t err;
  } kCases[] = {
      {"refused row",
       [&] {
         cluster.EditTablet(cluster.Tablets(table).front().fid(), [](auto& tablet) {
           auto* refused = tablet.add_rowrefusals();
           refused->set_key("k" + kRoom);
           refused->set_status(EINVAL);
           refused->set_times(1);
         });
       },
       EINVAL},
      {"no answers",
       [&] {
         cluster.On(indexPut).Once().EditReply<PutResponse>(
             [](PutResponse& reply) { reply.clear_zsiresponses(); });
       },
       0},
      {"answers without ids",
       [&] {
         cluster.On(indexPut).Once().EditReply<PutResponse>([](PutResponse& reply) {
           for (ZSIPutResponse& answer : *reply.mutable_zsiresponses()) answer.clear_versionid();
         });
       },
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.fault();
    const std::vector<Outcome> o = SendZsiPuts(client, {{"k", true}});
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].err, c.err);
    // A failed write is called back without a result.
    EXPECT_EQ(o[0].gotResult, c.err == 0);
    EXPECT_FALSE(o[0].versionId);
  }
}

}  // namespace
}  // namespace vekt::fs

namespace vekt::fs {
namespace {

// Seeded puts, deletes of both kinds, whole-family deletes, increments and appends, then a scan of
// every row and column, against a model. Versions only grow, so that no delete hides a later put.
// Prints its seed when it fails.
TEST_F(Mutations, AScanReadsWhatAModelOfTheMutationsHolds) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::vector<std::string> kFamilies = {"cf", "cf2"};
  const std::vector<std::string> kColumns = {"x", "y"};
  std::vector<std::string> rows;
  for (int i = 0; i < 6; ++i) rows.push_back("s" + std::to_string(i));
  // model[row][family][column][ts] = value; counters and appended texts apart.
  std::map<std::string,
           std::map<std::string, std::map<std::string, std::map<int64_t, std::string>>>>
      model;
  std::map<std::string, int64_t> counters;
  std::map<std::string, std::string> appended;
  std::deque<std::string> bytes;  // What the mutations borrow.
  int64_t now = 0;

  for (int op = 0; op < 60; ++op) {
    const std::string& row = rows[random() % rows.size()];
    const std::string& family = kFamilies[random() % 2];
    const std::string& column = kColumns[random() % 2];
    auto& versions = model[row][family][column];
    const int kind = static_cast<int>(random() % 6);
    vdb_mutation_t m = nullptr;
    if (kind <= 1 || (kind <= 3 && versions.empty())) {
      const std::string& value = bytes.emplace_back(row + column + std::to_string(++now));
      m = Put(row);
      ASSERT_EQ(vdb_put_add_ts_column(m, B(family), family.size(), B(column), 1, B(value),
                                      value.size(), now),
                0);
      versions[now] = value;
    } else if (kind <= 3) {
      auto it = versions.begin();
      std::advance(it, static_cast<long>(random() % versions.size()));
      const int64_t at = it->first;
      ASSERT_EQ(vdb_delete_create(B(bytes.emplace_back(row)), row.size(), &m), 0);
      ASSERT_EQ(vdb_mutation_set_table(m, kTable, 2), 0);
      if (kind == 2) {
        ASSERT_EQ(vdb_delete_add_column_exact(m, B(family), family.size(), B(column), 1, at), 0);
        versions.erase(at);
      } else if (random() % 3 == 0) {
        ASSERT_EQ(vdb_delete_add_column(m, B(family), family.size(), nullptr, 0, at), 0);
        for (auto& [name, each] : model[row][family])
          each.erase(each.begin(), each.upper_bound(at));
      } else {
        ASSERT_EQ(vdb_delete_add_column(m, B(family), family.size(), B(column), 1, at), 0);
        versions.erase(versions.begin(), versions.upper_bound(at));
      }
    } else if (kind == 4) {
      const int64_t amount = static_cast<int64_t>(random() % 21) - 10;
      ASSERT_EQ(vdb_increment_create(B(bytes.emplace_back(row)), row.size(), &m), 0);
      ASSERT_EQ(vdb_mutation_set_table(m, kTable, 2), 0);
      const hb_cell_t cell = Cell("cf", "n");
      ASSERT_EQ(vdb_increment_add_column(m, &cell, amount), 0);
      counters[row] += amount;
    } else {
      const std::string& tail = bytes.emplace_back(std::to_string(op) + ";");
      ASSERT_EQ(vdb_append_create(B(bytes.emplace_back(row)), row.size(), &m), 0);
      ASSERT_EQ(vdb_mutation_set_table(m, kTable, 2), 0);
      const hb_cell_t cell = Cell("cf2", "a", tail.c_str());
      ASSERT_EQ(vdb_append_add_column(m, &cell), 0);
      appended[row] += tail;
    }
    ASSERT_EQ(Apply(m).err, 0) << "op " << op << " kind " << kind;
  }
  Flush();

  // The newest version of each column, in family, then qualifier order.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> want;
  for (const std::string& row : rows) {
    std::map<std::pair<std::string, std::string>, std::string> cells;
    for (const auto& [family, columns] : model[row]) {
      for (const auto& [column, versions] : columns) {
        if (!versions.empty()) cells[{family, column}] = versions.rbegin()->second;
      }
    }
    if (counters.contains(row)) cells[{"cf", "n"}] = Long(counters[row]);
    if (appended.contains(row)) cells[{"cf2", "a"}] = appended[row];
    for (const auto& [name, value] : cells) {
      want[row].emplace_back(name.first + ":" + name.second, value);
    }
  }
  vdb_scanner_t scanner = nullptr;
  ASSERT_EQ(vdb_scanner_create(client, &scanner), 0);
  ASSERT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> got;
  for (;;) {
    Awaited awaited;
    ASSERT_EQ(vdb_scanner_next(scanner, Awaited::Batch, &awaited), 0);
    const Outcome batch = awaited.Wait();
    ASSERT_EQ(batch.err, 0);
    if (batch.rows.empty()) break;
    for (size_t r = 0; r < batch.rows.size(); ++r) {
      auto& named = got[batch.keys[r]];
      for (const auto& [family, qualifier, value, ts] : batch.rows[r]) {
        named.emplace_back(family + ":" + qualifier, value);
      }
    }
  }
  Awaited gone;
  ASSERT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
  EXPECT_EQ(gone.Wait().err, 0);
  EXPECT_EQ(got, want);
}

// Threads take turns putting every key, each turn handed to the next thread once its sends have
// returned, some rows buffered and some not, while another thread flushes the client, the tablets
// split under them and the server refuses some rows for a while: every put is called back once
// with success, and each key holds the last turn's value as its newest.
TEST_F(Mutations, PutsOfAKeyHandedFromThreadToThreadEndWithTheLastWhileTabletsSplitAndRefuse) {
  constexpr int kThreads = 4, kTurns = 240, kKeys = 16;
  const auto keyOf = [](int k) { return std::string(1, static_cast<char>('b' + k)) + "-key"; };
  struct Sent {
    std::atomic<int> calls{0};
    std::atomic<int> failed{0};
  } sent;
  const hb_mutation_cb onSent = [](int32_t err, hb_client_t, hb_mutation_t put, hb_result_t result,
                                   void* x) {
    if (result != nullptr) vdb_result_destroy(result);
    auto* s = static_cast<Sent*>(x);
    if (err != 0) ++s->failed;
    EXPECT_EQ(vdb_mutation_destroy(put), 0);
    ++s->calls;
  };
  // A put borrows its key and value until it is sent.
  std::vector<std::string> keys, values;
  for (int k = 0; k < kKeys; ++k) keys.push_back(keyOf(k));
  for (int t = 0; t < kTurns; ++t) values.push_back(std::to_string(t));
  // Some rows of a few keys are refused for a while, each refusal answered for one row.
  cluster.EditTablet(cluster.Tablets(table).front().fid(), [&](auto& tablet) {
    for (int k = 0; k < kKeys; k += 5) {
      auto* refused = tablet.add_rowrefusals();
      refused->set_key(keys[k]);
      refused->set_status(EAGAIN);
      refused->set_times(3);
    }
  });
  std::atomic<int> turn = 0;
  std::atomic<int> allowed = kTurns - 2;
  std::atomic<bool> done = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int mine = t; mine < kTurns; mine += kThreads) {
        for (int seen; (seen = turn.load(std::memory_order_acquire)) != mine;) turn.wait(seen);
        while (mine >= allowed.load()) allowed.wait(kTurns - 2);
        const std::string& value = values[mine];
        for (int k = 0; k < kKeys; ++k) {
          vdb_put_t put = nullptr;
          EXPECT_EQ(vdb_put_create(B(keys[k]), keys[k].size(), &put), 0);
          EXPECT_EQ(vdb_mutation_set_table(put, kTable, 2), 0);
          EXPECT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B(value), value.size()), 0);
          if ((mine + k) % 5 == 0) {
            EXPECT_EQ(vdb_mutation_set_bufferable(put, false), 0);
          }
          EXPECT_EQ(vdb_mutation_send(client, put, onSent, &sent), 0);
        }
        turn.store(mine + 1, std::memory_order_release);
        turn.notify_all();
      }
    });
  }
  std::thread flusher([&] {
    while (!done.load()) {
      Flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Each split cuts the tablet that holds its key, while the turns go on.
  int due = 0;
  for (const char* at : {"f", "l", "d"}) {
    due += kTurns / 4;
    for (int seen; (seen = turn.load()) < due;) turn.wait(seen);
    for (const auto& tablet : cluster.Tablets(table)) {
      if (tablet.startkey() < at && (tablet.endkey().empty() || at < tablet.endkey())) {
        cluster.Split(tablet.fid(), at);
        break;
      }
    }
  }
  // The last two turns go once nothing else flushes and each key's next row is refused once: a
  // buffered row of the last turn lies behind the refused row of the turn before.
  for (int seen; (seen = turn.load()) < kTurns - 2;) turn.wait(seen);
  done = true;
  flusher.join();
  Flush();
  for (const auto& tablet : cluster.Tablets(table)) {
    cluster.EditTablet(tablet.fid(), [&](auto& edited) {
      for (const std::string& key : keys) {
        auto* refused = edited.add_rowrefusals();
        refused->set_key(key);
        refused->set_status(EAGAIN);
        refused->set_times(1);
      }
    });
  }
  allowed = kTurns;
  allowed.notify_all();
  for (std::thread& thread : threads) thread.join();
  Flush();
  EXPECT_EQ(sent.calls.load(), kTurns * kKeys);
  EXPECT_EQ(sent.failed.load(), 0);
  EXPECT_GT(cluster.Tablets(table).size(), 3u);
  for (const std::string& key : keys) {
    const std::vector<CellTuple> cells = Read(key);
    ASSERT_FALSE(cells.empty()) << key;
    const auto newest = std::ranges::max_element(cells, [](const CellTuple& a, const CellTuple& b) {
      return std::get<3>(a) < std::get<3>(b);
    });
    EXPECT_EQ(std::get<2>(*newest), values.back()) << key;
  }
}

}  // namespace
}  // namespace vekt::fs
