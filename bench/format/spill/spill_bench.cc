// Writing a spill against the sorted-table library writing the same rows, and the key index's
// table builder against copying the bytes it is given.

#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/options.h>
#include <leveldb/table_builder.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "format/spill/family_info.h"
#include "format/spill/key_index/chunk_pool.h"
#include "format/spill/key_index/table_builder.h"
#include "format/spill/spill.h"
#include "format/spill/spill_writer.h"

namespace vekt::fs {
namespace {

constexpr int kRows = 1'000'000;
constexpr int kFewRows = 100;
// A table of the most families a spill takes, whose rows use three of them.
constexpr int kWideRows = 100'000;
constexpr int kWideFamilies = 256;
constexpr int kFamilies = 3;
constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;

class Schema : public TableSchemaBase {
 public:
  const SpillFamilySchema* FindFamily(int32_t) const override { return &family_; }
  bool ClientCompression() const override { return false; }

 private:
  SpillFamilySchema family_;
};

// "key" and the row's number in 13 digits.
std::string Key(int row) {
  std::string key(kKeySize, '0');
  key.replace(0, 3, "key");
  for (size_t i = kKeySize; row != 0; row /= 10) key[--i] = static_cast<char>('0' + row % 10);
  return key;
}

// Sets the chunk pool's limit, in MiB (0: the default), for the runs of one benchmark. It is not
// put back between the warm-up run and the measured one: a bulk loader keeps its limit across all
// its spills, so the warm-up's spill stands for the one before the spill measured.
void SetPoolLimit(int64_t mib) {
  chunk_pool::SetLimit(mib > 0 ? static_cast<size_t>(mib) << 20 : chunk_pool::kDefaultLimit);
}

std::vector<std::string> Keys(int rows) {
  std::vector<std::string> keys;
  keys.reserve(rows);
  for (int row = 0; row < rows; ++row) keys.push_back(Key(row));
  return keys;
}

// One value per family, different in each row.
std::vector<std::string> Values() {
  std::vector<std::string> values;
  values.reserve(kFamilies);
  for (int f = 0; f < kFamilies; ++f) values.emplace_back(kValueSize, static_cast<char>('a' + f));
  return values;
}

// The spills of one table, each built from the same rows and run through a writer region by
// region, one writer a spill as the bulk loader has it; the regions are not written anywhere, as
// they point into the spill's own buffers. The table has `nFamilies` families, and the rows' values
// are in the last three.
class SpillRun {
 public:
  SpillRun(int rows, int nFamilies) : keys_(Keys(rows)), values_(Values()) {
    for (int i = 1; i <= nFamilies; ++i) ids_.push_back(i);
    info_.InitWithFamilyIds(ids_, true, false);
    for (int i = 0; i < nFamilies; ++i) info_.GetByIndex(i)->timeRange = {100, 200};
  }

  // Null, or what went wrong.
  const char* Write() {
    const auto nFamilies = static_cast<int32_t>(ids_.size());
    const int32_t* used = ids_.data() + nFamilies - kFamilies;
    Spill spill(ids_.data(), nFamilies, &schema_, true, nullptr, false);
    for (size_t row = 0; row < keys_.size(); ++row) {
      values_[0][0] = static_cast<char>(row);
      spill.StartRow(keys_[row]);
      for (int f = 0; f < kFamilies; ++f) {
        if (spill.AddData(used[f], values_[f], nullptr) != 0) return "AddData";
      }
      spill.FinishRow({});
    }
    bool createNewSpill = false;
    const auto writer = std::make_unique<SpillWriter>();
    if (writer->Init(&spill, true, nullptr, 0, nullptr, 0, 0, &info_, false, false, false, nullptr,
                     &createNewSpill) != 0) {
      return "Init";
    }
    writer->UpdateSpillFid(&fid_);
    uint64_t written = 0;
    for (SpillWriteRegion region; !region.writeDone;) {
      if (writer->GetNextWriteRegion(&region) != 0) return "region";
      written += region.len;
    }
    benchmark::DoNotOptimize(written);
    return nullptr;
  }

 private:
  std::vector<int32_t> ids_;
  const Schema schema_;
  FamilyInfoBuilder info_;
  const std::vector<std::string> keys_;
  std::vector<std::string> values_;
  const FidMsg fid_;
};

// Spills of range(0) rows in a table of range(1) families. The chunk pool keeps range(2) MiB
// between spills: about one spill's buffers, as a bulk loader writing spill after spill sets it,
// or 0 for its default. With a limit set, a spill written before the timing stands for the one
// that the loader wrote before, whose buffers the pool holds.
void BM_SpillWrite(benchmark::State& state) {
  SetPoolLimit(state.range(2));
  SpillRun run(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (state.range(2) > 0) {
    if (const char* failed = run.Write()) return state.SkipWithError(failed);
  }
  for (auto _ : state) {
    if (const char* failed = run.Write()) return state.SkipWithError(failed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpillWrite)
    ->Args({kRows, kFamilies, 512})
    ->Args({kRows, kFamilies, 0})
    ->Args({kFewRows, kFamilies, 0})
    ->Args({kWideRows, kFamilies, 0})
    ->Args({kWideRows, kWideFamilies, 0})
    ->MinWarmUpTime(0.5)
    ->Unit(benchmark::kMicrosecond);

// The same rows as key → the three values, into a table file in memory.
void BM_LibraryTableBuilder(benchmark::State& state) {
  const auto rows = static_cast<int>(state.range(0));
  const std::vector<std::string> keys = Keys(rows);
  const std::vector<std::string> families = Values();
  std::string value;
  for (const std::string& family : families) value += family;
  for (auto _ : state) {
    const std::unique_ptr<leveldb::Env> env(leveldb::NewMemEnv(leveldb::Env::Default()));
    leveldb::WritableFile* file = nullptr;
    if (!env->NewWritableFile("/table", &file).ok()) {
      state.SkipWithError("file");
      break;
    }
    leveldb::Options options;
    options.compression = leveldb::kNoCompression;
    {
      leveldb::TableBuilder table(options, file);
      for (int row = 0; row < rows; ++row) {
        value[0] = static_cast<char>(row);
        table.Add(keys[row], value);
      }
      if (!table.Finish().ok()) state.SkipWithError("Finish");
    }
    delete file;
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LibraryTableBuilder)
    ->Arg(kRows)
    ->Arg(kFewRows)
    ->MinWarmUpTime(0.5)
    ->Unit(benchmark::kMicrosecond);

// Key-index pairs as a spill makes them: a 16-byte key and a 40-byte key entry.
struct Pairs {
  Pairs() : keys(Keys(kRows)) {
    entry.assign(4 + 12 * kFamilies, '\x01');
    bytes = kRows * (kKeySize + entry.size());
  }

  std::vector<std::string> keys;
  std::string entry;
  size_t bytes;
};

// The pool keeps range(0) MiB, as above.
void BM_TableBuilderAdd(benchmark::State& state) {
  SetPoolLimit(state.range(0));
  const Pairs pairs;
  for (auto _ : state) {
    LDBTableBuilder table(8192);
    for (const std::string& key : pairs.keys) table.Add(key, pairs.entry);
    benchmark::DoNotOptimize(table.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pairs.bytes));
}
BENCHMARK(BM_TableBuilderAdd)->Arg(64)->Arg(0)->MinWarmUpTime(0.5)->Unit(benchmark::kMillisecond);

// Copying each pair's bytes behind the last into one buffer, which is written once beforehand.
// The table builder writes into fresh memory, whose first touch costs more than the copy, unless
// the chunk pool keeps a table's chunks between iterations.
void BM_MemcpyPairs(benchmark::State& state) {
  const Pairs pairs;
  std::string to(pairs.bytes, '\0');
  for (auto _ : state) {
    char* at = to.data();
    for (const std::string& key : pairs.keys) {
      std::copy_n(key.data(), key.size(), at);
      std::copy_n(pairs.entry.data(), pairs.entry.size(), at + key.size());
      at += key.size() + pairs.entry.size();
    }
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pairs.bytes));
}
BENCHMARK(BM_MemcpyPairs)->Unit(benchmark::kMillisecond);

// The same copies into fresh 8 KiB chunks, as the table builder gets them: what touching new
// memory costs by itself.
void BM_MemcpyPairsIntoFreshChunks(benchmark::State& state) {
  constexpr size_t kChunk = 8192;
  const Pairs pairs;
  std::vector<std::unique_ptr<char[]>> chunks;
  for (auto _ : state) {
    chunks.clear();
    size_t room = 0;
    char* at = nullptr;
    for (const std::string& key : pairs.keys) {
      for (const std::string* part : {&key, &pairs.entry}) {
        for (size_t done = 0; done < part->size();) {
          if (room == 0) {
            chunks.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
            at = chunks.back().get();
            room = kChunk;
          }
          const size_t n = std::min(room, part->size() - done);
          std::copy_n(part->data() + done, n, at);
          at += n;
          room -= n;
          done += n;
        }
      }
    }
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pairs.bytes));
}
BENCHMARK(BM_MemcpyPairsIntoFreshChunks)->Unit(benchmark::kMillisecond);

const bench::Comparison kComparisons[] = {
    {"spill write vs library table, 1M rows", "BM_SpillWrite/1000000/3/512/min_warmup_time:0.500",
     "BM_LibraryTableBuilder/1000000/min_warmup_time:0.500", 1.5},
    {"the same, pool at its default", "BM_SpillWrite/1000000/3/0/min_warmup_time:0.500",
     "BM_LibraryTableBuilder/1000000/min_warmup_time:0.500", 0},
    {"spill write vs library table, 100 rows", "BM_SpillWrite/100/3/0/min_warmup_time:0.500",
     "BM_LibraryTableBuilder/100/min_warmup_time:0.500", 0},
    // Finding a row's families does not walk the table's families.
    {"spill write, 256 families vs 3", "BM_SpillWrite/100000/256/0/min_warmup_time:0.500",
     "BM_SpillWrite/100000/3/0/min_warmup_time:0.500", 0.7},
    {"key index add vs memcpy", "BM_TableBuilderAdd/64/min_warmup_time:0.500", "BM_MemcpyPairs",
     0.25},
    {"the same, pool at its default", "BM_TableBuilderAdd/0/min_warmup_time:0.500",
     "BM_MemcpyPairs", 0},
    {"key index add vs memcpy into fresh chunks", "BM_TableBuilderAdd/0/min_warmup_time:0.500",
     "BM_MemcpyPairsIntoFreshChunks", 0},
};

}  // namespace
}  // namespace vekt::fs
