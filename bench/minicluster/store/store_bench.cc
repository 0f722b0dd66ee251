// The node's store alone on the rows of a buffered put, without the call that carries them or the
// reading of their cells: each row a new version of one column, put with the look that trims the
// column to its one newest version (Txn::PutKeepingFirst), a thousand rows an update, as the table
// service stores them. Against the same rows rewritten where they stand (one key a column, its
// value replaced in place), which is what the version's time in the key costs; and against the
// put of a column whose family keeps one version, under the column's key alone, written over where
// it lies unless the stored version is newer (Txn::PutInPlace), as the service now stores those.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "minicluster/store/store.h"

namespace vekt::fs::minicluster {
namespace {

constexpr int kRows = 20000;
constexpr int kRowsAnUpdate = 1000;
constexpr size_t kHead = 10;  // A cell's type, time and length, as the service stores them.
constexpr size_t kPayload = 100;

// Shaped as the service's keys of a column: the tablet's rows, the row's key with its end, the
// family, the column's name with its end; about as long. The version's time follows.
std::string ColumnKey(int row) {
  std::string key(16, 'r');
  char number[16];
  std::snprintf(number, sizeof(number), "p0-%010d", row);
  key += number;
  key += std::string("\0\x01", 2);
  key += std::string("\0\0\0\x01", 4);
  key += "c";
  key += std::string("\0\x01", 2);
  return key;
}

// Newer versions first, as the service orders them.
void AppendTime(std::string& key, int64_t time) {
  const uint64_t inverted = ~static_cast<uint64_t>(time);
  for (int shift = 56; shift >= 0; shift -= 8) key += static_cast<char>(inverted >> shift);
}

struct TheStore {
  TheStore() : directory(MakeDirectory()), store(directory) {
    for (int i = 0; i < kRows; ++i) columns.push_back(ColumnKey(i));
  }
  ~TheStore() { std::filesystem::remove_all(directory); }

  static std::string MakeDirectory() {
    std::string path = (std::filesystem::temp_directory_path() / "vekt-store-bench.XXXXXX");
    if (mkdtemp(path.data()) == nullptr) abort();
    return path;
  }

  std::string directory;
  Store store;
  std::vector<std::string> columns;
};

// Each iteration puts every row once, a newer version of each.
void BM_TrimmingPuts(benchmark::State& state) {
  TheStore the;
  const std::string head(kHead, 'h'), payload(kPayload, 'x');
  std::string key;
  int64_t time = 1;
  for (auto _ : state) {
    ++time;
    for (int first = 0; first < kRows; first += kRowsAnUpdate) {
      Txn txn(the.store, Access::kUpdate);
      for (int i = first; i < first + kRowsAnUpdate; ++i) {
        const std::string& column = the.columns[i];
        key.assign(column);
        AppendTime(key, time);
        txn.PutKeepingFirst(column, key, head, payload, 1);
      }
      txn.Commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TrimmingPuts)->UseRealTime();

// The same, unless the column's key alone is held (the only version of a column put while its
// family kept one), as a family that keeps more than one version puts them.
void BM_TrimmingPutsUnlessHeld(benchmark::State& state) {
  TheStore the;
  const std::string head(kHead, 'h'), payload(kPayload, 'x');
  std::string key;
  int64_t time = 1;
  for (auto _ : state) {
    ++time;
    for (int first = 0; first < kRows; first += kRowsAnUpdate) {
      Txn txn(the.store, Access::kUpdate);
      for (int i = first; i < first + kRowsAnUpdate; ++i) {
        const std::string& column = the.columns[i];
        key.assign(column);
        AppendTime(key, time);
        if (!txn.PutKeepingFirstUnlessHeld(column, key, head, payload, 1)) abort();
      }
      txn.Commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TrimmingPutsUnlessHeld)->UseRealTime();

void BM_PutsInPlace(benchmark::State& state) {
  TheStore the;
  const std::string head(kHead, 'h'), payload(kPayload, 'x');
  for (auto _ : state) {
    for (int first = 0; first < kRows; first += kRowsAnUpdate) {
      Txn txn(the.store, Access::kUpdate);
      for (int i = first; i < first + kRowsAnUpdate; ++i) txn.Put(the.columns[i], head, payload);
      txn.Commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PutsInPlace)->UseRealTime();

// As the service puts a version of a column whose family keeps one: the stored version's time,
// after its header byte, is looked at first.
void BM_PutsOfOneVersion(benchmark::State& state) {
  TheStore the;
  std::string head(kHead, 'h');
  const std::string payload(kPayload, 'x');
  int64_t time = 1;
  for (auto _ : state) {
    ++time;
    std::memcpy(head.data() + 1, &time, sizeof(time));
    for (int first = 0; first < kRows; first += kRowsAnUpdate) {
      Txn txn(the.store, Access::kUpdate);
      for (int i = first; i < first + kRowsAnUpdate; ++i) {
        txn.PutInPlace(the.columns[i], head, payload, [time](std::string_view stored) {
          int64_t storedTime;
          std::memcpy(&storedTime, stored.data() + 1, sizeof(storedTime));
          return storedTime > time;
        });
      }
      txn.Commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PutsOfOneVersion)->UseRealTime();

const bench::Comparison kOne("a put of a column's only version vs a trimming put of a new version",
                             "BM_PutsOfOneVersion/real_time", "BM_TrimmingPuts/real_time", 0);

const bench::Comparison kUnlessHeld("a trimming put unless the column's key is held vs without",
                                    "BM_TrimmingPutsUnlessHeld/real_time",
                                    "BM_TrimmingPuts/real_time", 0);

const bench::Comparison kTrim("a trimming put of a new version vs its column rewritten in place",
                              "BM_TrimmingPuts/real_time", "BM_PutsInPlace/real_time", 0);

}  // namespace
}  // namespace vekt::fs::minicluster
