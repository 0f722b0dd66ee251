// The parts of a cell at the lengths that the cell format holds and one byte past them, through
// the C API: what is stored comes back whole, and a qualifier too long for a cell fails its own
// row with E2BIG, whether the row was buffered with others or sent alone, and stores nothing.
#include <gtest/gtest.h>
#include <vekt/table.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/api/table/request_rig.h"

namespace vekt::fs {
namespace {

constexpr size_t kLongestQualifier = 65535;

class CellLimits : public Requests {
 protected:
  void SetUp() override {
    Requests::SetUp();
    cluster.CreateTable(kWide, {.families = {{1, "cf"}, {2, std::string(65535, 'f')}}});
  }

  // A put of one cell, or a delete of its column, into the wide table, not yet sent.
  vdb_mutation_t Mutation(const std::string& key, const std::string& family,
                          const std::string& qualifier, const std::string& value, bool isDelete) {
    const std::string& k = keys.emplace_back(key);
    const std::string& q = keys.emplace_back(qualifier);
    const std::string& v = keys.emplace_back(value);
    const std::string& f = keys.emplace_back(family);
    vdb_mutation_t m = nullptr;
    if (isDelete) {
      EXPECT_EQ(vdb_delete_create(B(k), k.size(), &m), 0);
      EXPECT_EQ(vdb_delete_add_column(m, B(f), f.size(), B(q), q.size(), INT64_MAX), 0);
    } else {
      EXPECT_EQ(vdb_put_create(B(k), k.size(), &m), 0);
      EXPECT_EQ(vdb_put_add_column(m, f.c_str(), f.size(), B(q), q.size(), B(v), v.size()), 0);
    }
    EXPECT_EQ(vdb_mutation_set_table(m, kWide, std::strlen(kWide)), 0);
    return m;
  }

  // The cells of the row as "family-length:qualifier-length=value-length".
  std::vector<std::string> Stored(const std::string& key) {
    vdb_get_t get = nullptr;
    EXPECT_EQ(vdb_get_create(B(key), key.size(), &get), 0);
    EXPECT_EQ(vdb_get_set_table(get, kWide, std::strlen(kWide)), 0);
    const Outcome o = Send(get);
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(vdb_get_destroy(get), 0);
    std::vector<std::string> cells;
    for (const CellTuple& cell : o.rows.front()) {
      cells.push_back(std::to_string(std::get<0>(cell).size()) + ":" +
                      std::to_string(std::get<1>(cell).size()) + "=" +
                      std::to_string(std::get<2>(cell).size()));
    }
    return cells;
  }

  static constexpr char kWide[] = "/wide";
};

TEST_F(CellLimits, EachPartAtItsLimitIsStoredAndAQualifierPastItIsRefusedWithE2big) {
  const std::string family(65535, 'f');
  const struct {
    const char* what;
    size_t key, family, qualifier, value;
    int32_t err;
  } kCases[] = {
      // The client sets no limit of its own on a key, a family's name or a value below the
      // row's; the cell format holds a qualifier of up to 65535 bytes.
      {"key of 65536 bytes", 65536, 2, 1, 1, 0},
      {"family name of 65535 bytes", 1, 65535, 1, 1, 0},
      {"qualifier of 65535 bytes", 1, 2, kLongestQualifier, 1, 0},
      {"qualifier of 65536 bytes", 1, 2, kLongestQualifier + 1, 1, E2BIG},
      {"value of 16 MiB", 1, 2, 1, 16 << 20, 0},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string key(c.key, 'k');
    key[0] = static_cast<char>('a' + i++);
    const std::string familyName = c.family == 2 ? "cf" : family.substr(0, c.family);
    const std::string qualifier(c.qualifier, 'q');
    const std::string value(c.value, 'v');
    const std::string cell = std::to_string(c.family) + ":" + std::to_string(c.qualifier) + "=" +
                             std::to_string(c.value);
    EXPECT_EQ(Apply(Mutation(key, familyName, qualifier, value, false)).err, c.err);
    EXPECT_EQ(Stored(key),
              c.err == 0 ? std::vector<std::string>{cell} : std::vector<std::string>{});
    // A delete of that column names it the same way.
    EXPECT_EQ(Apply(Mutation(key, familyName, qualifier, "", true)).err, c.err);
    EXPECT_TRUE(Stored(key).empty());
  }
}

TEST_F(CellLimits, ABufferedRowWithATooLongQualifierFailsAloneAmongTheRowsOfItsFlush) {
  const std::vector<std::string> rows = {"a", "b", "c"};
  std::vector<vdb_mutation_t> puts;
  std::vector<Awaited> awaited(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t length = rows[i] == "b" ? kLongestQualifier + 1 : kLongestQualifier;
    puts.push_back(Mutation(rows[i], "cf", std::string(length, 'q'), "v", false));
    ASSERT_EQ(vdb_mutation_send(client, puts.back(), Awaited::Mutation, &awaited[i]), 0);
  }
  Flush();
  EXPECT_EQ(awaited[0].Wait().err, 0);
  EXPECT_EQ(awaited[1].Wait().err, E2BIG);
  EXPECT_EQ(awaited[2].Wait().err, 0);
  for (vdb_mutation_t put : puts) EXPECT_EQ(vdb_mutation_destroy(put), 0);
  EXPECT_EQ(Stored("a"), std::vector<std::string>{"2:65535=1"});
  EXPECT_TRUE(Stored("b").empty());
  EXPECT_EQ(Stored("c"), std::vector<std::string>{"2:65535=1"});
}

}  // namespace
}  // namespace vekt::fs
