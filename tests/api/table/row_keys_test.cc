// Row keys of every length a table takes, from one byte to 64 KiB, put, read and scanned through
// the C API against a model of the rows.
#include <gmock/gmock.h>
#include <vekt/table.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/api/table/request_rig.h"

namespace vekt::fs {
namespace {

class RowKeys : public Requests {
 protected:
  RowKeys() { splitKeys = {"m"}; }

  // The keys and the newest value of each row, from a scan between two keys (empty: no bound).
  std::map<std::string, std::string> Scan(const std::string& start, const std::string& stop) {
    vdb_scanner_t scanner = nullptr;
    EXPECT_EQ(vdb_scanner_create(client, &scanner), 0);
    EXPECT_EQ(vdb_scanner_set_table(scanner, kTable, 2), 0);
    if (!start.empty()) {
      EXPECT_EQ(vdb_scanner_set_start_row(scanner, B(start), start.size()), 0);
    }
    if (!stop.empty()) {
      EXPECT_EQ(vdb_scanner_set_end_row(scanner, B(stop), stop.size()), 0);
    }
    std::map<std::string, std::string> rows;
    std::string last;
    for (;;) {
      Awaited awaited;
      EXPECT_EQ(vdb_scanner_next(scanner, Awaited::Batch, &awaited), 0);
      const Outcome o = awaited.Wait();
      EXPECT_EQ(o.err, 0);
      if (o.err != 0 || o.rows.empty()) break;
      for (size_t i = 0; i < o.keys.size(); ++i) {
        // In key order, each row once.
        EXPECT_LT(last, o.keys[i]) << o.keys[i].size();
        last = o.keys[i];
        rows[o.keys[i]] = o.rows[i].empty() ? "" : std::get<2>(o.rows[i].front());
      }
    }
    Awaited gone;
    EXPECT_EQ(vdb_scanner_destroy(scanner, Awaited::Gone, &gone), 0);
    EXPECT_EQ(gone.Wait().err, 0);
    return rows;
  }
};

TEST_F(RowKeys, OfAnyLengthArePutReadAndScannedInOrder) {
  // Lengths about where a store of short keys would stop, and far past it; keys that share all
  // but their last bytes, that are prefixes of each other, and that hold zero bytes.
  std::vector<std::string> made;
  for (const size_t length : {1, 2, 100, 470, 480, 500, 511, 512, 1024, 4096, 32767, 65535}) {
    for (const char lead : {'a', 'z'}) {
      std::string key(length, 'k');
      key[0] = lead;
      made.push_back(key);
      if (length < 2) continue;
      key.back() = '\0';
      made.push_back(key);
      key.back() = '\xff';
      made.push_back(key);
      key[length / 2] = '\0';
      made.push_back(key);
    }
  }
  std::map<std::string, std::string> model;
  std::vector<std::string> values;
  values.reserve(made.size());
  for (const std::string& key : made) {
    vdb_put_t put = Put(key);
    const std::string& value = values.emplace_back(std::to_string(key.size()) + key.substr(0, 3));
    ASSERT_EQ(vdb_put_add_column(put, "cf", 2, B("q"), 1, B(value), value.size()), 0);
    ASSERT_EQ(Apply(put).err, 0) << key.size();
    model[key] = value;
  }

  for (const auto& [key, value] : model) {
    vdb_get_t get = nullptr;
    ASSERT_EQ(vdb_get_create(B(key), key.size(), &get), 0);
    ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
    const Outcome o = Send(get);
    EXPECT_EQ(o.err, 0) << key.size();
    ASSERT_EQ(o.rows.front().size(), 1u) << key.size();
    EXPECT_EQ(std::get<2>(o.rows.front().front()), value) << key.size();
    EXPECT_EQ(vdb_get_destroy(get), 0);
  }
  // A long key that is not there is found absent, beside those that are.
  for (const std::string& absent : {std::string(4096, 'k'), "a" + std::string(65534, 'j')}) {
    vdb_get_t get = nullptr;
    ASSERT_EQ(vdb_get_create(B(absent), absent.size(), &get), 0);
    ASSERT_EQ(vdb_get_set_table(get, kTable, 2), 0);
    const Outcome o = Send(get);
    EXPECT_EQ(o.err, 0);
    EXPECT_THAT(o.rows.front(), testing::IsEmpty());
    EXPECT_EQ(vdb_get_destroy(get), 0);
  }

  EXPECT_EQ(Scan("", ""), model);
  // From one long key to another, across short ones and the tablets' split.
  const struct {
    std::string start, stop;
  } kRanges[] = {
      {"a" + std::string(500, 'k'), "a" + std::string(4096, 'k')},
      {"a" + std::string(1023, 'k'), "z" + std::string(511, 'k')},
      {"a" + std::string(32766, 'k'), "z" + std::string(2, 'k')},
      {"z" + std::string(469, 'k'), "z" + std::string(65534, 'k') + '\xff'},
  };
  for (const auto& [start, stop] : kRanges) {
    SCOPED_TRACE(std::to_string(start.size()) + " to " + std::to_string(stop.size()));
    const std::map<std::string, std::string> expected(model.lower_bound(start),
                                                      model.lower_bound(stop));
    EXPECT_EQ(Scan(start, stop), expected);
  }
}

}  // namespace
}  // namespace vekt::fs
