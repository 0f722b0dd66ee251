// 10,000 documents of 2 KiB over three families put and read back, against the same bytes put and
// read as rows of cells.
#include <memory>
#include <string>
#include <vector>

#include "base/arena.h"
#include "base/string_ref.h"
#include "bench/support/compare.h"
#include "format/document/document.h"
#include "format/document/json_record.h"
#include "format/in_arena.h"
#include "table/document/document_ops.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/ops/puts.h"
#include "table/ops/table_admin_ops.h"
#include "table/putbuf/client_put_buffers.h"
#include "table/request/column_family.h"
#include "table/request/get.h"
#include "table/request/key_value.h"
#include "table/request/put.h"
#include "table/request/put_row.h"
#include "table/result/result.h"
#include "tests/support/test_client.h"

namespace vekt::fs {
namespace {

// The same keys and the same 2000 bytes a row go through two client interfaces into two tables of
// one cluster, and are read back in the same iteration. DocumentPutAndGet uses the JSON record
// calls on /d, and CellPutAndGet uses puts and gets of single cells on /b. Both draw on one static
// Tables, which holds the cluster, the client, the put buffers and the keys. Later iterations
// write the same keys again, so the tables gain no new rows. Each iteration has to finish its puts
// before it reads, and frees its arenas at the end.
constexpr int kRows = 10'000;

// Five padded digits give k00000 to k09999, so that byte order is numeric order; the six
// characters and the terminator fit the buffer.
std::string KeyOf(int i) {
  char key[16];
  snprintf(key, sizeof(key), "k%05d", i);
  return key;
}

// The three parts of each row: the default family's, a's and c's.
const std::string kParts[] = {std::string(700, 'x'), std::string(700, 'a'), std::string(600, 'c')};

struct Tables {
  Tables() : cluster({.observe = false}) {
    const MiniClusterTable layout = {.families = {{1, "default"}, {2, "fa"}, {3, "fc"}}};
    MiniClusterTable document = layout;
    document.document = true;
    // Fields under `a` go to family 2 and those under `c` to family 3. With MakeDocument's fields,
    // a.s lands in fa, c.s in fc, and x, which no path covers, in the default family, the same
    // split that CellPutAndGet makes by hand.
    document.paths = {{2, "a"}, {3, "c"}};
    docs = Open("/d", document);
    cells = Open("/b", layout);
    for (int i = 0; i < kRows; ++i) keys.push_back(KeyOf(i));
    // The refs point into the strings of `keys`, so they are taken once the vector is complete.
    // Adding keys later could move the strings and leave the refs dangling.
    refs.assign(keys.begin(), keys.end());
  }

  TableState* Open(const char* path, const MiniClusterTable& layout) {
    const auto tablets = cluster.CreateTable(path, layout);
    // The table's state is reached through its inode, and the caller keeps a bare pointer to it,
    // so `inodes` holds the reference for as long as Tables lives.
    inodes.push_back(client->GetInodeTable().CreateOrUpdate(
        Fid(tablets[0].table()), cluster.Stat(path).attr, {.isTable = true}));
    if (!inodes.back()) abort();
    return &TableState::Of(*inodes.back(), *client, *client);
  }

  // Each of these three is built from the one before it, so their order matters, for construction
  // and for the reverse order of destruction.
  MiniCluster cluster;
  TestClient client{cluster};
  ClientPutBuffers buffers{*client};
  std::vector<InodeRef> inodes;
  TableState* docs = nullptr;
  TableState* cells = nullptr;
  std::vector<std::string> keys;
  std::vector<StringRef> refs;
};

Tables& TheTables() {
  static Tables tables;
  return tables;
}

Document* MakeDocument(Arena* arena) {
  Document* root = Document::Alloc(arena, true, false);
  root->set("x", StringRef(kParts[0]));
  root->set("a.s", StringRef(kParts[1]));
  root->set("c.s", StringRef(kParts[2]));
  return root;
}

void DocumentPutAndGet(benchmark::State& state) {
  Tables& t = TheTables();
  OpTable table{*t.client, *t.docs};
  for (auto _ : state) {
    Arena arena;
    std::vector<JsonRecord*> records;
    for (const std::string& key : t.keys) {
      auto* record =
          NewInArena<JsonRecord>(&arena, key.data(), key.size(), &arena, true, false, false);
      record->setDocument(MakeDocument(&arena));
      records.push_back(record);
    }
    // The put reports its rows through this callback, `n` at a time with one error code each. The
    // count is atomic, so that it stays right if reports come from other threads.
    struct Count {
      static void Add(void* ctx, int* errs, int*, int n) {
        for (int i = 0; i < n; ++i) {
          if (errs[i] != 0) abort();
        }
        static_cast<std::atomic<int>*>(ctx)->fetch_add(n);
      }
    };
    std::atomic<int> done = 0;
    // The flush has to come before the look at `done`: by the time it returns, all 10,000 rows
    // must have been reported, and only then does the get below read them.
    if (jsonPut(table, t.buffers, &arena, records.data(), kRows, &Count::Add, &done, false, {}) !=
            0 ||
        apiCommonFlushPuts(table) != 0 || done != kRows) {
      abort();
    }
    // The slots start as null, so that the check after the get can tell whether the last row was
    // filled in.
    std::vector<JsonRecord*> read(kRows, nullptr);
    int* errors = nullptr;
    if (jsonGet(table, &arena, t.refs.data(), kRows, &errors, read.data()) != 0) abort();
    if (read.back() == nullptr) abort();
    // `arena` is on the stack and is destroyed at the end of the iteration, so only the arenas
    // chained behind it are freed here.
    apiCommonFreeArenas(arena.getNext());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void CellPutAndGet(benchmark::State& state) {
  Tables& t = TheTables();
  OpTable table{*t.client, *t.cells};
  static const char* const kFamilies[] = {"default", "fa", "fc"};
  static const std::string kColumn = "s";
  for (auto _ : state) {
    std::vector<std::unique_ptr<VektCPut>> puts;
    std::vector<ApiCommonPut*> list;
    for (const std::string& key : t.keys) {
      puts.push_back(std::make_unique<VektCPut>(reinterpret_cast<const uint8_t*>(key.data()),
                                                key.size(), static_cast<char>(TYPE_PUT_ROW)));
      VektCRowConstraint& rc = puts.back()->getRowConstraint();
      // The family ids are f + 1, matching the layout in Tables: default is 1, fa is 2 and fc is
      // 3. Each cell is added without a value, then looked up again by its one-byte qualifier to
      // receive its value and timestamp.
      for (int f = 0; f < 3; ++f) {
        const auto* column = reinterpret_cast<const uint8_t*>(kColumn.data());
        rc.addColumn(kFamilies[f], strlen(kFamilies[f]), column, kColumn.size(), true, f + 1,
                     nullptr, 0);
        VektCKeyValue* kv =
            rc.findFamily(kFamilies[f], strlen(kFamilies[f]))->findQualifier(column, 1);
        kv->setValue(reinterpret_cast<const uint8_t*>(kParts[f].data()), kParts[f].size());
        kv->setTimeStamp(5);
      }
      // This follows the last addColumn, so that it sees all three cells of the row.
      arrangeForEncoding(rc);
      list.push_back(puts.back().get());
    }
    // `list` holds bare pointers, and `puts` owns the objects and keeps them until the end of the
    // iteration. No separate flush follows here, unlike on the document side.
    if (apiCommonPutOrDelete(list, table, t.buffers, true, true, false) != 0) abort();
    std::vector<std::unique_ptr<VektCGet>> gets;
    std::vector<ApiCommonGet*> getList;
    for (const std::string& key : t.keys) {
      gets.push_back(std::make_unique<VektCGet>());
      gets.back()->setRow(reinterpret_cast<const uint8_t*>(key.data()), key.size());
      getList.push_back(gets.back().get());
    }
    if (apiCommonGet(getList, false, table, nullptr, false, true) != 0) abort();
    if (gets.back()->getResult() == nullptr) abort();
    // The chain is read from the first get, so it has to be fetched before the gets are destroyed.
    // It is freed after them, so that no get outlives the memory behind its result.
    Arena* chain = getList.front()->getAllocator();
    gets.clear();
    apiCommonFreeArenas(chain);
    // A put's result is deleted here by hand, before `puts` goes out of scope and destroys the put
    // through which it is reached. Deleting a null result does nothing.
    for (auto& put : puts) delete put->getResult();
  }
  // An item is one row both put and read back, so an iteration counts 10,000.
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(DocumentPutAndGet)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CellPutAndGet)->UseRealTime()->Unit(benchmark::kMillisecond);

const bench::Comparison kDocuments("documents put and read back vs the same bytes as cells",
                                   "DocumentPutAndGet/real_time", "CellPutAndGet/real_time", 0.7);

}  // namespace
}  // namespace vekt::fs
