// Buckets and accounts through the file table's four slots: refusals on the caller's thread
// before anything is queued, and operations on an executor thread whose error text the server
// reads inside its callback.
#include <gmock/gmock.h>
#include <vekt/embed.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "minicluster/fixture/mini_cluster.h"
#include "proto/zivus3server.pb.h"
#include "rpc/frame/program_ids.h"
#include "tests/objectstore/admin/volume_host.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs {
namespace {

// One call's callback: its code, its thread, and the error text as it stood inside it.
struct Heard {
  // Where the call under test leaves its error text pointer. Left null when a test wants no text
  // read, as the table of refusals does.
  char** errResp = nullptr;
  int err = -1;
  int calls = 0;
  std::thread::id thread;
  // A copy, because the text behind errResp is valid inside the callback and may be gone once it
  // returns.
  std::string text;
  std::promise<void> done;

  // Records everything first and fulfils the promise last, so a thread that waited on done sees
  // err, thread and text complete. Later calls are still counted, but do not touch the promise,
  // whose second set_value would throw.
  static void Call(void* arg, int err) {
    auto* heard = static_cast<Heard*>(arg);
    heard->err = err;
    heard->thread = std::this_thread::get_id();
    if (heard->errResp != nullptr && *heard->errResp != nullptr) heard->text = *heard->errResp;
    if (++heard->calls == 1) heard->done.set_value();
  }
};

// Each test gets its own cluster, built before SetUp opens the handle. The open is itself
// asynchronous, so SetUp waits for its callback before it checks fs.
class ObjectStoreCalls : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dizFileClientCalls.fsAsyncInit(2), 0);
    Heard heard;
    dizFileClientCalls.getFS(nullptr, true, &fs, Heard::Call, &heard);
    heard.done.get_future().get();
    ASSERT_EQ(heard.err, 0);
    ASSERT_NE(fs, 0u);
  }

  MiniCluster cluster;
  uint64_t fs = 0;
};

TEST_F(ObjectStoreCalls, BadArgumentsAreRefusedAtOnceAndQueueNothing) {
  const std::string name63(63, 'b');
  const std::string name64(64, 'b');
  // The slash and 1023 letters make 1024 bytes.
  const std::string parent1024 = "/" + std::string(1023, 'p');
  const std::string garbage = "\xff\xff\xff";
  // Not zero, so it gets past the check that answers a 0 handle with EINVAL and is refused with
  // EBADF instead.
  const uint64_t stray = fs + 8;
  const struct {
    const char* what;
    int err;
    // A plain function pointer, which the lambdas convert to because they capture nothing;
    // whatever a case needs from the test comes in as a parameter. Cases that leave out name and
    // parent get null for both.
    void (*call)(uint64_t fs, uint64_t stray, const char* name, const char* parent,
                 const std::string& props, char** errResp, Heard* heard);
    const char* name;
    const char* parent;
  } kCases[] = {
      {"no bucket name", EINVAL,
       [](uint64_t fs, uint64_t, const char*, const char*, const std::string&, char** e, Heard* h) {
         dizFileClientCalls.createBucket(fs, nullptr, nullptr, "primary", "acct", 1, false, 0,
                                         nullptr, e, Heard::Call, h);
       }},
      {"no domain", EINVAL,
       [](uint64_t fs, uint64_t, const char*, const char*, const std::string&, char** e, Heard* h) {
         dizFileClientCalls.deleteAccount(fs, nullptr, "acct", e, Heard::Call, h);
       }},
      {"a 0 handle", EINVAL,
       [](uint64_t, uint64_t, const char*, const char*, const std::string&, char** e, Heard* h) {
         dizFileClientCalls.removeBucket(0, "b", "primary", e, Heard::Call, h);
       }},
      {"a stray handle", EBADF,
       [](uint64_t, uint64_t stray, const char*, const char*, const std::string&, char** e,
          Heard* h) { dizFileClientCalls.removeBucket(stray, "b", "primary", e, Heard::Call, h); }},
      {"a bucket name of 64 bytes", ENAMETOOLONG,
       [](uint64_t fs, uint64_t, const char* name, const char*, const std::string&, char** e,
          Heard* h) {
         dizFileClientCalls.createBucket(fs, nullptr, name, "primary", "acct", 1, false, 0, nullptr,
                                         e, Heard::Call, h);
       },
       name64.c_str()},
      {"an account name of 64 bytes", ENAMETOOLONG,
       [](uint64_t fs, uint64_t, const char* name, const char*, const std::string&, char** e,
          Heard* h) {
         dizFileClientCalls.createAccount(fs, "primary", name, nullptr, 0, e, Heard::Call, h);
       },
       name64.c_str()},
      {"a parent of 1024 bytes", ENAMETOOLONG,
       [](uint64_t fs, uint64_t, const char* name, const char* parent, const std::string&, char** e,
          Heard* h) {
         // The name has 63 bytes, one less than the length refused above, so that ENAMETOOLONG can
         // come from the parent alone.
         dizFileClientCalls.createBucket(fs, parent, name, "primary", "acct", 1, false, 0, nullptr,
                                         e, Heard::Call, h);
       },
       name63.c_str(), parent1024.c_str()},
      {"properties that do not parse", EBADE,
       [](uint64_t fs, uint64_t, const char*, const char*, const std::string& props, char** e,
          Heard* h) {
         dizFileClientCalls.createAccount(fs, "primary", "acct", props.data(),
                                          static_cast<int>(props.size()), e, Heard::Call, h);
       }},
      {"no error text pointer", EINVAL,
       [](uint64_t fs, uint64_t, const char*, const char*, const std::string&, char**, Heard* h) {
         // Passes null in place of the pointer it was offered, so the callback is the one way to
         // hear of this refusal.
         dizFileClientCalls.deleteAccount(fs, "primary", "acct", nullptr, Heard::Call, h);
       }},
      {"no properties buffer", EINVAL,
       [](uint64_t fs, uint64_t, const char*, const char*, const std::string&, char** e, Heard* h) {
         // A null buffer is refused even with length 0; an empty string with length 0 is how a
         // caller asks for an account without properties.
         dizFileClientCalls.createAccount(fs, "primary", "acct", nullptr, 0, e, Heard::Call, h);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    char kept = 'k';
    // Starts at a known address rather than null, so that a refusal that wrote anything to the
    // pointer, even null, would show below.
    char* errResp = &kept;
    // Its errResp stays null on purpose: kept is a single char with no terminator, and copying it
    // as text would run past it.
    Heard heard;
    c.call(fs, stray, c.name, c.parent, garbage, &errResp, &heard);
    // Read without waiting on done: a refusal calls back on this thread before the call returns.
    EXPECT_EQ(heard.calls, 1);
    EXPECT_EQ(heard.err, c.err);
    EXPECT_EQ(heard.thread, std::this_thread::get_id());
    EXPECT_EQ(errResp, &kept);
  }
  // Without a callback nothing is run, which would call it at its end.
  char kept = 'k';
  char* errResp = &kept;
  dizFileClientCalls.createBucket(fs, nullptr, "b", "primary", "acct", 1, false, 0, nullptr,
                                  &errResp, nullptr, nullptr);
  dizFileClientCalls.removeBucket(fs, "b", "primary", &errResp, nullptr, nullptr);
  dizFileClientCalls.createAccount(fs, "primary", "acct", "", 0, &errResp, nullptr, nullptr);
  dizFileClientCalls.deleteAccount(fs, "primary", "acct", &errResp, nullptr, nullptr);
  EXPECT_EQ(errResp, &kept);
  // Counts every procedure of the program, so it covers the refusals of the table as well as the
  // four calls without a callback.
  EXPECT_EQ(cluster.Count({ProgramId::ZivuS3Server, MiniCluster::Proc::kAny}), 0u);
}

// The operation's refusal and its reason reach the server on an executor thread, the text valid
// inside the callback; a bucket that is not there is looked up and not found.
TEST_F(ObjectStoreCalls, OperationsRunOnTheExecutorAndSayWhyTheyFailed) {
  char* errResp = nullptr;
  Heard invalid;
  invalid.errResp = &errResp;
  // The name is short enough to pass the checks made at once, so it is the queued operation that
  // refuses it.
  dizFileClientCalls.createBucket(fs, nullptr, "..", "primary", "acct", 1, false, 0, nullptr,
                                  &errResp, Heard::Call, &invalid);
  // Checked before the wait, so the pointer has to be set by the time the call returns.
  ASSERT_NE(errResp, nullptr);
  invalid.done.get_future().get();
  EXPECT_EQ(invalid.err, EINVAL);
  EXPECT_EQ(invalid.text, "InvalidName, . and .. not allowed");
  EXPECT_NE(invalid.thread, std::this_thread::get_id());

  // Cleared so that the callback cannot copy from the first call's text, which is no longer valid.
  errResp = nullptr;
  Heard missing;
  missing.errResp = &errResp;
  dizFileClientCalls.removeBucket(fs, "nobucket", "primary", &errResp, Heard::Call, &missing);
  missing.done.get_future().get();
  EXPECT_EQ(missing.err, ENOENT);
  // Holds whether the pointer stayed null or leads to an empty string, since the callback copies
  // nothing from a null one.
  EXPECT_EQ(missing.text, "");
  EXPECT_EQ(missing.calls, 1);
  // The count runs over the whole test, so the refused create sent no lookup either.
  EXPECT_EQ(cluster.Count({ProgramId::ZivuS3Server, S3LookupBucketProc}), 1u);
}

// The outcome of one call and the error text it left, awaited.
struct Outcome {
  int err;
  std::string text;
  // True when the callback ran on a thread other than the one that made the call.
  bool onExecutor;
};

// Hands the call a pointer and a Heard that live on this stack frame, which is why it blocks until
// the callback has run. The call has to take both and pass Heard::Call; without a callback the
// wait would not end.
template <typename Call>
Outcome Await(Call call) {
  char* errResp = nullptr;
  Heard heard;
  heard.errResp = &errResp;
  call(&errResp, &heard);
  heard.done.get_future().get();
  EXPECT_EQ(heard.calls, 1);
  return {heard.err, heard.text, heard.thread != std::this_thread::get_id()};
}

// An account made through the table carries the properties that the server serialized into the
// command that makes its volume; made twice, or removed when it is not there, it says why inside
// the callback; removed, its name is free again.
TEST_F(ObjectStoreCalls, AccountsAreMadeWithTheirPropertiesAndRemoved) {
  SKIP_UNLESS_ISOLATED();
  VolumeHost host(cluster);
  S3AccountProperties props;
  props.mutable_storageclassprops()->set_desiredrepl(2);
  props.mutable_storageclassprops()->set_labelname("silver");
  const std::string bytes = props.SerializeAsString();
  // Captures bytes by reference and is used twice, so the second create repeats the first exactly.
  const auto create = [&](char** e, Heard* h) {
    dizFileClientCalls.createAccount(fs, "primary", "acct", bytes.data(),
                                     static_cast<int>(bytes.size()), e, Heard::Call, h);
  };
  const auto remove = [&](char** e, Heard* h) {
    dizFileClientCalls.deleteAccount(fs, "primary", "acct", e, Heard::Call, h);
  };

  const Outcome made = Await(create);
  EXPECT_EQ(made.err, 0) << made.text;
  EXPECT_TRUE(made.onExecutor);
  const auto volumes = host.Args(clustermetrics::VOLUME_CREATE);
  ASSERT_EQ(volumes.size(), 1u);
  // The 2 and the label set above, as options of the volume command. The closing space keeps a
  // longer label that starts with silver from matching.
  EXPECT_NE(volumes[0].find(" -replication 2 -label silver "), std::string::npos) << volumes[0];

  const Outcome again = Await(create);
  EXPECT_EQ(again.err, EEXIST);
  // 17 is EEXIST, and the space at the end belongs to the text.
  EXPECT_EQ(again.text, "account primary::acct create failed[17]: File exists ");

  const Outcome removed = Await(remove);
  EXPECT_EQ(removed.err, 0) << removed.text;
  EXPECT_TRUE(removed.onExecutor);
  EXPECT_EQ(host.Args(clustermetrics::VOLUME_REMOVE).size(), 1u);
  const Outcome gone = Await(remove);
  EXPECT_EQ(gone.err, ENOENT);
  EXPECT_EQ(gone.text, "Account remove init failed in client (2)");

  // Without properties the account takes the defaults.
  const Outcome plain = Await([&](char** e, Heard* h) {
    // Zero bytes parse as a message with no field set, so this passes where a null buffer is
    // refused.
    dizFileClientCalls.createAccount(fs, "primary", "acct", "", 0, e, Heard::Call, h);
  });
  EXPECT_EQ(plain.err, 0) << plain.text;
  // One volume from the first create and one from this; the create that ended in EEXIST added
  // none.
  EXPECT_EQ(host.Args(clustermetrics::VOLUME_CREATE).size(), 2u);
}

}  // namespace
}  // namespace vekt::fs
