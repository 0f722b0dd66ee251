/*
 * Checks KVTable on a mini cluster: inserting, looking up and deleting in its three forms, making,
 * finding and deleting a store, and the errors given for bad arguments or missing set-up. Forms
 * numbers the forms 0 (plain), 1 (Sync) and 2 (Async, waited for), so that one test body can run
 * them alike. A table serves nothing before Init succeeds, and the last two forms also need the
 * event queue passed to it. One test acts just before a create request to bring about a race.
 */
#include "kv/kv_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "base/cpu_queue.h"
#include "base/sync_wrapper.h"
#include "dispatch/dispatch.h"
#include "tests/support/test_client.h"
#include "tests/support/threads.h"

namespace vekt::fs {
namespace {

class KvTableTest : public testing::Test {
 protected:
  KvTableTest() {
    cluster.MakeDir("/kv");
    EXPECT_EQ(client->AddCredentials(&creds), 0);
  }

  int Init(KVTable<unsigned int>& table, const char* name, FSKeyType type = UintKey,
           RpcEventQueue* eventQueue = nullptr) {
    return table.Init(client.get(), "/kv", name, type, &creds, eventQueue);
  }
  int Init(KVTable<unsigned int>& table) { return Init(table, "store", UintKey, &queue); }

  // How many holds the client's inode table has on the file at the path; 0 shows that a call let
  // go of what it looked up.
  uint32_t Holds(const std::string& path) {
    return client->GetInodeTable().RefCount(cluster.Stat(path).fid);
  }

  MiniCluster cluster;
  TestClient client{cluster};
  RpcEventQueue queue{*client};
  CredentialsMsg creds;
};

Fid FidOf(const KVTable<unsigned int>& table) {
  FidMsg fid;
  EXPECT_EQ(table.GetKVFid(&fid), 0);
  return fid;
}

// One insert, lookup or delete in one of the three forms.
class Forms {
 public:
  explicit Forms(KVTable<unsigned int>& table) : table_(table) {}

  int Insert(int form, uint32_t key, const std::string& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
    if (form == 0) return table_.Insert(key, bytes, value.size());
    if (form == 1) return table_.SyncInsert(key, bytes, value.size());
    // The call works in wa on this stack frame, so the wait must end before the function returns.
    KVStoreMultiopWA wa;
    table_.InsertAsync(key, bytes, value.size(), SyncWrapper::Signal, &sync_, &wa);
    return sync_.Wait();
  }
  int Lookup(int form, uint32_t key, uint8_t* buffer, size_t* length) {
    if (form == 0) return table_.Lookup(key, buffer, length);
    if (form == 1) return table_.SyncLookup(key, buffer, length);
    KVStoreLookupWA wa;
    table_.LookupAsync(key, buffer, length, SyncWrapper::Signal, &sync_, &wa);
    return sync_.Wait();
  }
  int Delete(int form, uint32_t key) {
    if (form == 0) return table_.Delete(key);
    if (form == 1) return table_.SyncDelete(key);
    KVStoreMultiopWA wa;
    table_.DeleteAsync(key, SyncWrapper::Signal, &sync_, &wa);
    return sync_.Wait();
  }

 private:
  KVTable<unsigned int>& table_;
  // Shared by the asynchronous calls, so a Forms runs one operation at a time.
  SyncWrapper sync_;
};

TEST_F(KvTableTest, TheThreeFormsAgreeWithAModel) {
  const uint64_t seed = testing::UnitTest::GetInstance()->random_seed() + 1;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  for (const FSKeyType type : {UintKey, LongKey}) {
    SCOPED_TRACE(type);
    KVTable<unsigned int> table;
    ASSERT_EQ(Init(table, type == UintKey ? "uint" : "long", type, &queue), 0);
    Forms forms(table);
    std::map<uint32_t, std::string> model;
    for (int i = 0; i < 5'000; ++i) {
      // Keys crowd at both ends of the 32-bit range, where an extension would show.
      const uint32_t near = static_cast<uint32_t>(random() % 24);
      // near is 0 to 23, so the keys are 0 to 23 and 4294967272 to 4294967295: 48 in all, few
      // enough that 5,000 steps overwrite, find and miss the same ones often.
      const uint32_t key = random() % 2 == 0 ? near : 0xFFFFFFFFu - near;
      const int form = static_cast<int>(random() % 3);
      // Looked up before the operation, so found tells the state that the table must answer from.
      const auto found = model.find(key);
      switch (random() % 3) {
        case 0: {
          std::string value(random() % 40, '\0');
          for (char& c : value) c = static_cast<char>(random());
          ASSERT_EQ(forms.Insert(form, key, value), 0);
          model[key] = value;
          break;
        }
        case 1: {
          uint8_t buffer[48];
          memset(buffer, 0xA5, sizeof(buffer));
          // 0 to 47 bytes are offered for a value of 0 to 39. For a value of 30 and an offer of
          // 10, the first lookup gives ERANGE, sets length to 30 and leaves the buffer alone; the
          // second, with that length, succeeds.
          size_t length = random() % sizeof(buffer);
          const int err = forms.Lookup(form, key, buffer, &length);
          if (found == model.end()) {
            ASSERT_EQ(err, ENOENT);
            break;
          }
          const std::string& value = found->second;
          // The length is the value's size both on success and on ERANGE.
          ASSERT_EQ(length, value.size());
          if (err == ERANGE) {
            ASSERT_EQ(buffer[0], 0xA5);
            ASSERT_EQ(forms.Lookup(form, key, buffer, &length), 0);
          }
          ASSERT_EQ(err == ERANGE || err == 0, true) << err;
          ASSERT_EQ(std::string(reinterpret_cast<char*>(buffer), length), value);
          break;
        }
        default:
          ASSERT_EQ(forms.Delete(form, key), found == model.end() ? ENOENT : 0);
          model.erase(key);
      }
    }
    bool empty = true;
    ASSERT_EQ(KVTable<unsigned int>::IsEmpty(client.get(), "/kv", type == UintKey ? "uint" : "long",
                                             &empty),
              0);
    EXPECT_EQ(empty, model.empty());
  }
}

TEST_F(KvTableTest, ALookupFitsItsBufferExactly) {
  KVTable<unsigned int> table;
  ASSERT_EQ(Init(table), 0);
  Forms forms(table);
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    ASSERT_EQ(forms.Insert(form, 1, "value"), 0);
    uint8_t buffer[8] = {};
    size_t length = 4;
    // Four bytes are one short of "value": length comes back as 5, and that exact size is enough
    // for the next call.
    EXPECT_EQ(forms.Lookup(form, 1, buffer, &length), ERANGE);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(forms.Lookup(form, 1, buffer, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "value");

    ASSERT_EQ(forms.Insert(form, 2, ""), 0);
    length = 0;
    // A null buffer is accepted with length 0 when the stored value is empty.
    EXPECT_EQ(forms.Lookup(form, 2, nullptr, &length), 0);
    EXPECT_EQ(length, 0u);
  }
  EXPECT_EQ(table.Insert(3, nullptr, 1), EINVAL);
  EXPECT_EQ(table.SyncInsert(3, nullptr, 1), EINVAL);
  // Two inserts in each of three forms make 6; the ones with a null value and length 1 were
  // refused without a request.
  EXPECT_EQ(cluster.Count(KvMultiopProc), 6u);
}

TEST_F(KvTableTest, InitFindsOrMakesTheStoreAndKeepsNoHold) {
  KVTable<unsigned int> made;
  EXPECT_FALSE(made.Exist());
  ASSERT_EQ(Init(made, "long", LongKey, &queue), 0);
  EXPECT_TRUE(made.Exist());
  const MiniCluster::Entry entry = cluster.Stat("/kv/long");
  EXPECT_EQ(entry.attr.type(), FTKvstore);
  EXPECT_EQ(entry.attr.mode() & 07777, 01224u);
  EXPECT_EQ(entry.attr.keytype(), LongKey);
  EXPECT_EQ(FidOf(made), Fid(entry.fid));
  // A ready table refuses another Init before it makes anything, so /kv/other does not appear.
  EXPECT_EQ(made.Init(client.get(), "/kv", "other", UintKey, &creds, &queue), EEXIST);
  EXPECT_FALSE(cluster.Exists("/kv/other"));

  KVTable<unsigned int> found;
  ASSERT_EQ(Init(found, "long", LongKey, &queue), 0);
  EXPECT_EQ(FidOf(found), Fid(entry.fid));
  char* path = nullptr;
  ASSERT_EQ(found.GetKvPath(&path), 0);
  EXPECT_STREQ(path, "/kv/long");
  char* again = nullptr;
  ASSERT_EQ(found.GetKvPath(&again), 0);
  EXPECT_NE(path, again);
  free(path);
  free(again);
  EXPECT_EQ(Holds("/kv"), 0u);
  EXPECT_EQ(Holds("/kv/long"), 0u);

  // Preset to the opposite of the expected answer, so that the call must have written it.
  bool empty = false;
  ASSERT_EQ(KVTable<unsigned int>::IsEmpty(client.get(), "/kv", "long", &empty), 0);
  EXPECT_TRUE(empty);
  // A key with an empty value is still an entry, which makes the store not empty.
  ASSERT_EQ(found.Insert(1, nullptr, 0), 0);
  ASSERT_EQ(KVTable<unsigned int>::IsEmpty(client.get(), "/kv", "long", &empty), 0);
  EXPECT_FALSE(empty);
  EXPECT_EQ(Holds("/kv/long"), 0u);
  ASSERT_EQ(found.Delete(1), 0);
  ASSERT_EQ(KVTable<unsigned int>::IsEmpty(client.get(), "/kv", "long", &empty), 0);
  EXPECT_TRUE(empty);
  empty = false;
  EXPECT_EQ(KVTable<unsigned int>::IsEmpty(client.get(), "/kv", "missing", &empty), ENOENT);
  EXPECT_FALSE(empty);

  ASSERT_EQ(found.DeleteKv(), 0);
  EXPECT_FALSE(found.Exist());
  EXPECT_FALSE(cluster.Exists("/kv/long"));
  // After DeleteKv the table names no store any more, so a second delete is refused with EINVAL,
  // not ENOENT.
  EXPECT_EQ(found.DeleteKv(), EINVAL);
  FidMsg fid;
  EXPECT_EQ(found.GetKVFid(&fid), EINVAL);
}

TEST_F(KvTableTest, InitRefusesWhatItCannotServe) {
  const struct {
    const char* dir;
    const char* name;
    FSKeyType type;
    int err;
  } kCases[] = {
      {nullptr, "s", UintKey, EINVAL},   {"", "s", UintKey, EINVAL},
      {"/kv", nullptr, UintKey, EINVAL}, {"/kv", "", UintKey, EINVAL},
      {"/kv", "s", VarKey, EINVAL},      {"/kv", "s", InvalidKey, EINVAL},
      {"/none", "s", UintKey, ENOENT},   {"/kv", "s", FSKeyType(7), EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.dir ? c.dir : "null") + "/" + (c.name ? c.name : "null"));
    KVTable<unsigned int> table;
    EXPECT_EQ(table.Init(client.get(), c.dir, c.name, c.type, &creds, &queue), c.err);
    EXPECT_FALSE(table.Exist());
    EXPECT_EQ(table.Insert(1, nullptr, 0), EPERM);
  }
  EXPECT_FALSE(cluster.Exists("/kv/s"));
  // Bad arguments and a missing directory are found before a create request goes out.
  EXPECT_EQ(cluster.Count(CreateKvstoreProc), 0u);
}

TEST_F(KvTableTest, AStoreMadeMeanwhileIsTakenWithOrWithoutItsFid) {
  for (const bool withFid : {true, false}) {
    SCOPED_TRACE(withFid);
    const std::string name = withFid ? "raced" : "bare";
    Fid theirs;
    // Runs just before the servers handle the table's own create, and makes the same store first:
    // Init has already decided to create it, and must take the one that is there.
    cluster.On(CreateKvstoreProc).Once().Before([&](const auto&) {
      CreateKvstoreRequest request;
      *request.mutable_parent() = cluster.Stat("/kv").fid;
      request.set_name(name);
      request.mutable_sattr()->set_mode(0644);
      theirs = cluster.Execute<CreateKvstoreResponse>(CreateKvstoreProc, request).child();
    });
    if (!withFid) {
      cluster.On(CreateKvstoreProc).Once().EditReply<CreateKvstoreResponse>([](auto& reply) {
        // Without the fid in the reply, Init must learn it in another way.
        reply.clear_child();
      });
    }
    KVTable<unsigned int> table;
    ASSERT_EQ(Init(table, name.c_str(), UintKey, &queue), 0);
    EXPECT_TRUE(table.Exist());
    // A default fid would mean that the race never ran.
    EXPECT_NE(theirs, Fid());
    EXPECT_EQ(FidOf(table), theirs);
    EXPECT_EQ(table.Insert(5, nullptr, 0), 0);
  }
}

TEST_F(KvTableTest, WithoutInitOrQueueTheFormsRefuseAsTheySay) {
  KVTable<unsigned int> bare;
  ASSERT_EQ(Init(bare, "bare", UintKey, nullptr), 0);
  EXPECT_TRUE(bare.Exist());
  EXPECT_EQ(bare.Insert(1, nullptr, 0), 0);
  EXPECT_EQ(bare.SyncInsert(1, nullptr, 0), EINVAL);

  KVTable<unsigned int> none;
  uint8_t buffer[4];
  size_t length = sizeof(buffer);
  // With no Init the plain form gives EPERM, the Sync and Async ones EINVAL.
  EXPECT_EQ(none.Insert(1, buffer, 1), EPERM);
  EXPECT_EQ(none.Lookup(1, buffer, &length), EPERM);
  EXPECT_EQ(none.Delete(1), EPERM);
  EXPECT_EQ(none.SyncInsert(1, buffer, 1), EINVAL);
  EXPECT_EQ(none.SyncLookup(1, buffer, &length), EINVAL);
  EXPECT_EQ(none.SyncDelete(1), EINVAL);
  for (KVTable<unsigned int>* table : {&none, &bare}) {
    int result = -1;
    const auto record = [](void* arg, int err) { *static_cast<int*>(arg) = err; };
    KVStoreMultiopWA wa;
    table->DeleteAsync(1, record, &result, &wa);
    // There is no return value, so the refusal comes through the callback, and before the call
    // returns: result is read with no wait.
    EXPECT_EQ(result, EINVAL);
    KVStoreLookupWA lookup;
    // Reset, so that the EINVAL left by the delete cannot pass for the lookup's.
    result = -1;
    table->LookupAsync(1, buffer, &length, record, &result, &lookup);
    EXPECT_EQ(result, EINVAL);
    EXPECT_EQ(length, sizeof(buffer));
  }
  FidMsg fid;
  EXPECT_EQ(none.GetKVFid(&fid), EINVAL);
  char* path = nullptr;
  EXPECT_EQ(none.GetKvPath(&path), EINVAL);
  EXPECT_EQ(path, nullptr);
}

TEST_F(KvTableTest, AWaitingFormOnADispatchQueueIsRefused) {
  KVTable<unsigned int> table;
  ASSERT_EQ(Init(table), 0);
  struct State {
    KVTable<unsigned int>* table;
    // Atomic because the queue's thread writes it while the test polls; -1 means no answer yet.
    std::atomic<int> result{-1};
  } state{&table};
  GlobalDispatchWA wa;
  GlobalDispatch::ExecuteAt(
      CpuQ_Rpc,
      [](void* arg, int) {
        auto* self = static_cast<State*>(arg);
        uint8_t buffer[8];
        size_t length = sizeof(buffer);
        // Waiting here would hold up the queue's own thread, so SyncLookup must refuse with
        // EDEADLK instead of blocking.
        self->result = self->table->SyncLookup(1, buffer, &length);
      },
      &state, 0, 0, &wa);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (state.result == -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(state.result, EDEADLK);
}

}  // namespace
}  // namespace vekt::fs
