// Every kind of handle that a caller of the C table API destroys, destroyed twice and used after
// its destroy: each later call is refused with EINVAL and an ERROR line, also once a new object of
// the same kind has taken the old one's memory, and nothing of the freed object is read (the
// test runs under valgrind and the address sanitizer as well).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vekt/table.h>
#include <vekt/table_replication.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "tests/api/table/request_rig.h"

namespace vekt::fs {
namespace {

// The callbacks of the calls that report an error through one: `extra` is a promise of it.
void SendErr(int32_t err, hb_client_t, void*, void*, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

void BatchErr(int32_t err, hb_scanner_t, hb_result_t*, size_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

void ClientErr(int32_t err, hb_client_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

void AdminErr(int32_t err, hb_admin_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

void ScannerGoneErr(int32_t err, hb_scanner_t, void* extra) {
  static_cast<std::promise<int32_t>*>(extra)->set_value(err);
}

// The error that a call reporting through a callback, given `extra`, called back with: the
// call's own result when that is not 0, as no callback runs then.
int32_t Reported(const std::function<int32_t(void* extra)>& call) {
  std::promise<int32_t> done;
  const int32_t returned = call(&done);
  if (returned != 0) return returned;
  return done.get_future().get();
}

// A get's row handed over whole: the callback keeps its result.
void KeepResult(int32_t err, hb_client_t, hb_get_t, hb_result_t result, void* extra) {
  EXPECT_EQ(err, 0);
  static_cast<std::promise<hb_result_t>*>(extra)->set_value(result);
}

class StaleHandles : public Requests {
 public:
  // For the table of kinds.
  using Requests::admin;
  using Requests::client;
  using Requests::conn;

  // A result of the row "r", the caller's to destroy.
  void* MakeResult() {
    vdb_get_t get = nullptr;
    EXPECT_EQ(vdb_get_create(B("r"), 1, &get), 0);
    EXPECT_EQ(vdb_get_set_table(get, kTable, std::strlen(kTable)), 0);
    std::promise<hb_result_t> got;
    EXPECT_EQ(vdb_get_send(client, get, KeepResult, &got), 0);
    hb_result_t result = got.get_future().get();
    EXPECT_EQ(vdb_get_destroy(get), 0);
    return result;
  }
};

// How to make, destroy and use a handle of one kind. `destroy` and `use` give the error the call
// returned or called back with.
struct Kind {
  const char* name;
  std::function<void*(StaleHandles&)> make;
  std::function<int32_t(StaleHandles&, void*)> destroy;
  std::function<int32_t(StaleHandles&, void*)> use;
};

TEST_F(StaleHandles, EveryKindIsRefusedAfterItsDestroyEvenOnceItsMemoryServesAgain) {
  vdb_put_t row = Put("r");
  ASSERT_EQ(vdb_put_add_column(row, "cf", 2, B("q"), 1, B("v"), 1), 0);
  ASSERT_EQ(Apply(row).err, 0);

  const Kind kKinds[] = {
      {"connection",
       [](StaleHandles&) -> void* {
         vdb_connection_t made = nullptr;
         EXPECT_EQ(vdb_connection_create(nullptr, nullptr, &made, nullptr), 0);
         return made;
       },
       [](StaleHandles&, void* h) { return vdb_connection_destroy(h); },
       [](StaleHandles&, void* h) {
         EXPECT_EQ(vdb_connection_get_client(h), 0u);
         vdb_client_t none = nullptr;
         const int32_t err = vdb_client_create(h, &none);
         EXPECT_EQ(none, nullptr);
         return err;
       }},
      {"admin",
       [](StaleHandles& t) -> void* {
         vdb_admin_t made = nullptr;
         EXPECT_EQ(vdb_admin_create(t.conn, &made), 0);
         return made;
       },
       [](StaleHandles&, void* h) {
         return Reported([&](void* x) { return vdb_admin_destroy(h, AdminErr, x); });
       },
       [](StaleHandles&, void* h) { return vdb_admin_table_exists(h, nullptr, kTable); }},
      {"client",
       [](StaleHandles& t) -> void* {
         vdb_client_t made = nullptr;
         EXPECT_EQ(vdb_client_create(t.conn, &made), 0);
         return made;
       },
       [](StaleHandles&, void* h) {
         return Reported([&](void* x) { return vdb_client_destroy(h, ClientErr, x); });
       },
       [](StaleHandles&, void* h) {
         return Reported([&](void* x) { return vdb_client_flush(h, ClientErr, x); });
       }},
      {"column descriptor",
       [](StaleHandles&) -> void* {
         vdb_columndesc made = nullptr;
         EXPECT_EQ(vdb_coldesc_create(B("cf"), 2, &made), 0);
         return made;
       },
       [](StaleHandles&, void* h) { return vdb_coldesc_destroy(h); },
       [](StaleHandles& t, void* h) {
         EXPECT_EQ(vdb_admin_table_add_column_family(t.admin, nullptr, kTable, h), EINVAL);
         return vdb_coldesc_set_ttl(h, 5);
       }},
      {"get",
       [](StaleHandles&) -> void* {
         vdb_get_t made = nullptr;
         EXPECT_EQ(vdb_get_create(B("r"), 1, &made), 0);
         return made;
       },
       [](StaleHandles&, void* h) { return vdb_get_destroy(h); },
       [](StaleHandles& t, void* h) {
         EXPECT_EQ(vdb_get_set_table(h, kTable, std::strlen(kTable)), EINVAL);
         return Reported([&](void* x) { return vdb_get_send(t.client, h, SendErr, x); });
       }},
      {"multi-row get",
       [](StaleHandles&) -> void* {
         const byte_t* keys[] = {B("r")};
         const size_t lengths[] = {1};
         vdb_multiget_t made = nullptr;
         EXPECT_EQ(vdb_multiget_create(keys, lengths, 1, &made), 0);
         return made;
       },
       [](StaleHandles&, void* h) { return vdb_multiget_destroy(h); },
       [](StaleHandles& t, void* h) {
         EXPECT_EQ(vdb_multiget_get_batch_size(h), 0);
         EXPECT_EQ(vdb_multiget_set_table(h, kTable, std::strlen(kTable)), EINVAL);
         return Reported([&](void* x) {
           return vdb_multiget_send(
               t.client, h,
               [](int32_t err, hb_client_t, hb_multiget_t, hb_result_t*, void* extra) {
                 static_cast<std::promise<int32_t>*>(extra)->set_value(err);
               },
               x);
         });
       }},
      {"put",
       [](StaleHandles&) -> void* {
         vdb_put_t made = nullptr;
         EXPECT_EQ(vdb_put_create(B("r"), 1, &made), 0);
         return made;
       },
       [](StaleHandles&, void* h) { return vdb_mutation_destroy(h); },
       [](StaleHandles& t, void* h) {
         EXPECT_EQ(vdb_put_add_column(h, "cf", 2, B("q"), 1, B("w"), 1), EINVAL);
         EXPECT_EQ(vdb_mutation_set_table(h, kTable, std::strlen(kTable)), EINVAL);
         return Reported([&](void* x) { return vdb_mutation_send(t.client, h, SendErr, x); });
       }},
      {"increment",
       [](StaleHandles&) -> void* {
         vdb_increment_t made = nullptr;
         EXPECT_EQ(vdb_increment_create(B("r"), 1, &made), 0);
         return made;
       },
       [](StaleHandles&, void* h) { return vdb_mutation_destroy(h); },
       [](StaleHandles&, void* h) {
         byte_t family[] = {'c', 'f'};
         const hb_cell_t cell = {.family = family, .family_len = sizeof family};
         return vdb_increment_add_column(h, &cell, 1);
       }},
      {"result", [](StaleHandles& t) -> void* { return t.MakeResult(); },
       [](StaleHandles&, void* h) { return vdb_result_destroy(h); },
       [](StaleHandles&, void* h) {
         size_t cells = 7;
         const int32_t err = vdb_result_get_cell_count(h, &cells);
         EXPECT_EQ(cells, 7u);
         return err;
       }},
      {"scanner",
       [](StaleHandles& t) -> void* {
         vdb_scanner_t made = nullptr;
         EXPECT_EQ(vdb_scanner_create(t.client, &made), 0);
         EXPECT_EQ(vdb_scanner_set_table(made, kTable, std::strlen(kTable)), 0);
         return made;
       },
       [](StaleHandles&, void* h) {
         return Reported([&](void* x) { return vdb_scanner_destroy(h, ScannerGoneErr, x); });
       },
       [](StaleHandles&, void* h) {
         EXPECT_EQ(vdb_scanner_set_table(h, kTable, std::strlen(kTable)), EINVAL);
         return Reported([&](void* x) { return vdb_scanner_next(h, BatchErr, x); });
       }},
      {"replication descriptor",
       [](StaleHandles&) -> void* {
         vdb_repl_desc_t made = nullptr;
         EXPECT_EQ(vdb_create_repl(&made), 0);
         return made;
       },
       [](StaleHandles&, void* h) { return vdb_repl_destory_config(h); },
       [](StaleHandles&, void* h) { return vdb_repl_set_src(h, "/src"); }},
  };
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    void* const handle = kind.make(*this);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(kind.destroy(*this, handle), 0);

    const TraceFile trace;
    EXPECT_EQ(kind.destroy(*this, handle), EINVAL);
    EXPECT_EQ(kind.use(*this, handle), EINVAL);
    // One made now most likely takes the old one's memory, and its slot, from the same thread.
    void* const next = kind.make(*this);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, handle);
    EXPECT_EQ(kind.use(*this, handle), EINVAL);
    EXPECT_EQ(kind.destroy(*this, handle), EINVAL);
    EXPECT_THAT(trace.Text(), testing::HasSubstr(" ERROR ")) << trace.Text();
    EXPECT_THAT(trace.Text(), testing::HasSubstr("is invalid")) << trace.Text();
    EXPECT_EQ(kind.destroy(*this, next), 0);
  }
}

// The batch size is a count rather than an error number, so a stale multi-row get gives 0, as a
// NULL one does; but it writes the ERROR line of every other call refused a stale handle, which a
// NULL one does not.
TEST_F(StaleHandles, TheBatchSizeOfAStaleMultiGetIsZeroWithAnErrorLine) {
  const byte_t* keys[] = {B("r"), B("s")};
  const size_t lengths[] = {1, 1};
  vdb_multiget_t get = nullptr;
  ASSERT_EQ(vdb_multiget_create(keys, lengths, 2, &get), 0);
  EXPECT_EQ(vdb_multiget_get_batch_size(get), 2);
  ASSERT_EQ(vdb_multiget_destroy(get), 0);
  {
    const TraceFile trace;
    EXPECT_EQ(vdb_multiget_get_batch_size(nullptr), 0);
    EXPECT_THAT(trace.Text(), testing::Not(testing::HasSubstr("handle"))) << trace.Text();
  }
  const TraceFile trace;
  EXPECT_EQ(vdb_multiget_get_batch_size(get), 0);
  const std::string lines = trace.Text();
  const size_t at = lines.find("get handle is invalid\n");
  ASSERT_NE(at, std::string::npos) << lines;
  const size_t begin = lines.rfind('\n', at) + 1;  // 0 for the first line.
  EXPECT_NE(lines.substr(begin, at - begin).find(" ERROR "), std::string::npos) << lines;
}

// A handle of one kind is not taken for another, nor is a made-up value.
TEST_F(StaleHandles, AHandleOfAnotherKindOrAStrayValueIsRefused) {
  vdb_get_t get = nullptr;
  ASSERT_EQ(vdb_get_create(B("r"), 1, &get), 0);
  EXPECT_EQ(vdb_result_destroy(get), EINVAL);
  EXPECT_EQ(vdb_mutation_destroy(get), EINVAL);
  EXPECT_EQ(vdb_multiget_destroy(get), EINVAL);
  EXPECT_EQ(vdb_coldesc_destroy(get), EINVAL);
  EXPECT_EQ(vdb_connection_destroy(get), EINVAL);
  int stray = 0;
  EXPECT_EQ(vdb_get_destroy(&stray), EINVAL);
  EXPECT_EQ(vdb_get_destroy(get), 0);
}

}  // namespace
}  // namespace vekt::fs
