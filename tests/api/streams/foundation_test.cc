// The shared part of the C streams API: the full-path rules against a model written from them,
// partition handles, configurations, and the fixed line and EINVAL of every refused argument.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vekt/streams.h"
#include "vekt/version.h"

namespace {

// What a call printed on standard error, and its result.
struct Printed {
  int result;
  std::string line;
};

// Standard error is captured only around the call, and reading the text also ends the capture.
// GoogleTest allows one such capture at a time, so a call passed here must not use Capture itself.
Printed Capture(const std::function<int()>& call) {
  testing::internal::CaptureStderr();
  const int result = call();
  return {result, testing::internal::GetCapturedStderr()};
}

// The rules as stated: a leading '/', the separator is the leftmost ':' after the last '/', which
// must not directly follow it; the topic is 1 to 255 bytes of letters, digits, '_', '-' and '.',
// but not "." or ".."; with the pattern allowance any other byte makes it a pattern.
bool Model(const std::string& path, bool allowRegex, bool* regex) {
  *regex = false;
  // The size test turns away "" and "/" and the second test a missing leading '/', so the search
  // for a '/' below cannot fail.
  if (path.size() < 2 || path[0] != '/') return false;
  const size_t slash = path.rfind('/');
  // Starting at the last '/' skips any ':' in earlier parts: in "/a:b/s:t" the slash is at 4 and
  // the colon at 6, which leaves the topic "t".
  const size_t colon = path.find(':', slash);
  // The npos test has to come first, as npos minus the slash is a huge number that would pass the
  // second test. In "/a/:t" the slash is at 2 and the colon at 3, a distance of 1, so nothing
  // stands between them.
  if (colon == std::string::npos || colon - slash < 2) return false;
  // Everything after the first ':' belongs to the topic, so "/s:a:b" gives "a:b", whose own ':'
  // then counts as a pattern byte.
  const std::string topic = path.substr(colon + 1);
  // These limits are tested before any byte is looked at, so they hold for patterns as well:
  // "/s:." is refused in both modes.
  if (topic.empty() || topic.size() > 255 || topic == "." || topic == "..") return false;
  for (const char c : topic) {
    // The cast matters because isalnum is undefined for negative values, which a plain char may
    // hold.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') continue;
    // Returns with the regex flag still false, so a refused path is never reported as a pattern.
    if (!allowRegex) return false;
    *regex = true;
    // One such byte settles the answer, and the length has already been tested, so the remaining
    // bytes need no look.
    return true;
  }
  return true;
}

// Each path is checked without the pattern allowance, then with it, and is then used to create a
// partition, which must accept just the paths that are valid without the allowance.
TEST(StreamsFullPath, Cases) {
  // A topic of 255 bytes is the longest accepted and 256 the shortest refused for length. Both
  // strings are named variables because the table keeps only their c_str pointers, which must stay
  // valid through the loop.
  const std::string longest = "/s:" + std::string(255, 'a');
  const std::string tooLong = "/s:" + std::string(256, 'a');
  const struct {
    const char* path;
    // Expected result when a null regex pointer is passed, which means patterns are not allowed.
    bool valid;
    // Expected result when a regex pointer is passed, which allows patterns.
    bool validAsRegex;
  } kCases[] = {
      {"/s:t", true, true},
      {"s:t", false, false},
      {"/", false, false},
      {"/s", false, false},
      {"/:t", false, false},
      {"/a/:t", false, false},
      {"/s:", false, false},
      {"/s:.", false, false},
      {"/s:..", false, false},
      {"/s:a b", false, true},
      {"/a:b/s:t", true, true},
      {"/s:a:b", false, true},
      {"/s:t.*", false, true},
      {longest.c_str(), true, true},
      {tooLong.c_str(), false, false},
      {"/s:t-1_x.y", true, true},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(streams_is_full_path_valid(c.path, nullptr), c.valid);
    // Starts as true so that a call which leaves the flag unwritten is caught for plain and
    // refused paths, where false is expected.
    bool regex = true;
    EXPECT_EQ(streams_is_full_path_valid(c.path, &regex), c.validAsRegex);
    // A path is a pattern when only the allowance makes it valid: "/s:a b" gives true, while
    // "/s:t" is valid either way and "/s:." neither way, so both give false.
    EXPECT_EQ(regex, c.validAsRegex && !c.valid);
    streams_topic_partition_t tp = nullptr;
    // Captured for valid paths too, since a successful creation must print nothing.
    const Printed made = Capture([&] { return streams_topic_partition_create(c.path, 0, &tp); });
    // The empty path is refused with a different line, which the StreamsRefusals table checks, so
    // the general expectations below do not fit it.
    if (c.path[0] == '\0') continue;
    EXPECT_EQ(made.result, c.valid ? 0 : EINVAL);
    EXPECT_EQ(made.line, c.valid ? "" : "Topic name is not valid\n");
    // The handle stays null when creation is refused, and destroying null is itself an error.
    if (tp != nullptr) {
      EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
    }
  }
  EXPECT_FALSE(streams_is_full_path_valid(nullptr, nullptr));
}

TEST(StreamsFullPath, AgreesWithTheModel) {
  // A new seed for each run widens the coverage over time. The trace below prints it on a failure,
  // so the same paths can be produced again by fixing it here.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // A small set rich in separators and dots makes nearly valid paths frequent. The space stands
  // twice, so it is drawn twice as often as the other characters.
  const std::string alphabet = "/:ab._-*  Z9";
  for (int i = 0; i < 100000; ++i) {
    // Seven in eight paths get a leading '/', as otherwise most would fail at the first byte and
    // the later rules would hardly be reached.
    std::string path = random() % 8 != 0 ? "/" : "";
    // Adds 0 to 11 bytes, so the 255-byte limit is never reached here; the fixed cases above cover
    // it.
    const size_t size = random() % 12;
    for (size_t j = 0; j < size; ++j) path += alphabet[random() % alphabet.size()];
    for (const bool allow : {false, true}) {
      bool expected = false;
      bool got = false;
      const bool valid = Model(path, allow, &expected);
      // In the strict mode the call gets no pointer and got stays false, which matches the model,
      // as that leaves its flag false too. An assert ends the test at the first mismatch instead
      // of reporting up to thousands.
      ASSERT_EQ(streams_is_full_path_valid(path.c_str(), allow ? &got : nullptr), valid) << path;
      ASSERT_EQ(got, expected) << path;
    }
  }
}

TEST(StreamsPartitions, HoldTheirNameAndId) {
  streams_topic_partition_t tp = nullptr;
  // An id of -1 is accepted, while the refusal table shows that -2 is not.
  ASSERT_EQ(streams_topic_partition_create("/a:b/s:t", -1, &tp), 0);
  // Any value other than -1 would do; it shows that the call really wrote the id.
  int id = 7;
  EXPECT_EQ(streams_topic_partition_get_partition_id(tp, &id), 0);
  EXPECT_EQ(id, -1);
  // Named only once a client has normalized it.
  char* name = reinterpret_cast<char*>(1);
  // The pointer starts out non-null, so finding null afterwards proves that the call stored it.
  EXPECT_EQ(streams_topic_partition_get_topic_name(tp, &name), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

TEST(StreamsVersion, IsTheWholeBuildVersion) {
  char* version = nullptr;
  ASSERT_EQ(streams_vekt_build_version_get(&version), 0);
  EXPECT_STREQ(version, getVektBuildVersion());
  // The string goes back to the library through its own destroy function, not through free or
  // delete.
  streams_vekt_build_version_destroy(version);
}

TEST(StreamsConfig, SetsKnownKeysOnly) {
  streams_config_t config = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  EXPECT_EQ(streams_config_set(config, "client.id", "c1"), 0);
  // Captured to keep the message out of the test output; only the result is checked here.
  EXPECT_EQ(Capture([&] { return streams_config_set(config, "no.such.key", "1"); }).result, EINVAL);
  EXPECT_EQ(streams_config_destroy(config), 0);
}

// Every check prints its own line and refuses with EINVAL, in the order the arguments are tested.
TEST(StreamsRefusals, PrintTheirLine) {
  streams_config_t config = nullptr;
  ASSERT_EQ(streams_config_create(&config), 0);
  streams_topic_partition_t tp = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &tp), 0);
  streams_topic_partition_t negative = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", -1, &negative), 0);
  streams_producer_record_t record = nullptr;
  // A null key with size 0 is accepted. The record is made with tp, so it is destroyed before tp
  // at the end.
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, "v", 1, &record), 0);
  // A handle of the wrong kind: each kind of object is refused where another is expected.
  void* const wrong = tp;
  void* out = nullptr;
  int n = 0;
  int64_t offsets[2] = {0, 0};
  int errors[2] = {0, 0};
  char* text = nullptr;
  const void* bytes = nullptr;
  uint32_t size = 0;
  int64_t ts = 0;
  // Handles convert to and from void pointers, so the compiler accepts a record in an array of
  // partitions and only a check at run time can tell them apart.
  const streams_topic_partition_t withBad[] = {tp, record};
  // Never expected to run: it only has to be non-null, so that the send gets past its callback
  // check to the check of the producer handle.
  streams_producer_cb cb = [](int32_t, streams_producer_record_t, int, int64_t, void*) {};
  const struct {
    const char* line;
    // Many calls pass several bad arguments at once, and the expected line then shows which is
    // tested first: a create with "", -2 and a null output must complain about the empty name.
    std::function<int()> call;
  } kCases[] = {
      {"Config is NULL\n", [&] { return streams_config_create(nullptr); }},
      {"Streams config is NULL\n", [&] { return streams_config_set(nullptr, "a", "b"); }},
      {"Param name is NULL\n", [&] { return streams_config_set(config, nullptr, nullptr); }},
      {"Param value is NULL\n", [&] { return streams_config_set(config, "a", nullptr); }},
      {"Invalid streams_config_t\n", [&] { return streams_config_set(wrong, "a", "b"); }},
      {"Streams config is NULL\n", [&] { return streams_config_print(nullptr); }},
      {"Invalid streams_config_t\n", [&] { return streams_config_print(wrong); }},
      {"Invalid streams_config_t\n", [&] { return streams_config_destroy(wrong); }},
      {"Topic name is NULL\n", [&] { return streams_topic_partition_create(nullptr, 0, nullptr); }},
      {"Topic name has length zero\n",
       [&] { return streams_topic_partition_create("", -2, nullptr); }},
      {"Partition id can not be negative\n",
       [&] { return streams_topic_partition_create("/s:t", -2, nullptr); }},
      {"Partition is NULL\n", [&] { return streams_topic_partition_create("bad", 0, nullptr); }},
      {"Topic partition is NULL\n", [&] { return streams_topic_partition_destroy(nullptr); }},
      {"Invalid streams_topic_partition_t\n",
       [&] { return streams_topic_partition_destroy(config); }},
      {"Topic partition is NULL\n",
       [&] { return streams_topic_partition_get_topic_name(nullptr, nullptr); }},
      {"Topic name is NULL\n",
       [&] { return streams_topic_partition_get_topic_name(config, nullptr); }},
      {"Invalid streams_topic_partition_t\n",
       [&] { return streams_topic_partition_get_topic_name(config, &text); }},
      {"Partition id is NULL\n",
       [&] { return streams_topic_partition_get_partition_id(config, nullptr); }},
      {"Invalid streams_topic_partition_t\n",
       [&] { return streams_topic_partition_get_partition_id(config, &n); }},
      {"Version is NULL\n", [&] { return streams_vekt_build_version_get(nullptr); }},
      {"topic partition array is NULL\n",
       [&] { return streams_get_end_offsets(nullptr, nullptr, 0, nullptr, 0); }},
      {"output offsets array is NULL\n",
       [&] { return streams_get_end_offsets(nullptr, withBad, 0, nullptr, 0); }},
      {"Invalid streams_client_t\n",
       [&] { return streams_get_end_offsets(nullptr, withBad, 2, offsets, 0); }},
      {"Invalid streams_client_t\n",
       [&] { return streams_get_end_offsets(tp, withBad, 2, offsets, 0); }},
      {"output errors array is NULL\n",
       [&] { return streams_get_begin_offsets(nullptr, withBad, 2, offsets, nullptr, 0); }},
      {"Invalid streams_client_t\n",
       [&] { return streams_get_begin_offsets(config, withBad, 2, offsets, errors, 0); }},
      {"Producer is NULL\n", [&] { return streams_producer_create(wrong, nullptr); }},
      {"Invalid streams_config_t\n", [&] { return streams_producer_create(wrong, &out); }},
      {"Producer is NULL\n", [&] { return streams_producer_destroy(nullptr); }},
      {"Invalid streams_producer_t\n", [&] { return streams_producer_destroy(wrong); }},
      {"producer handle is NULL\n",
       [&] { return streams_producer_send(nullptr, nullptr, nullptr, nullptr); }},
      {"record handle is NULL\n",
       [&] { return streams_producer_send(wrong, nullptr, nullptr, nullptr); }},
      {"callback is NULL\n", [&] { return streams_producer_send(wrong, wrong, nullptr, nullptr); }},
      {"Invalid streams_producer_t send\n",
       [&] { return streams_producer_send_v10(record, wrong, cb, nullptr, false); }},
      {"producer handle is NULL\n", [&] { return streams_producer_flush(nullptr); }},
      {"Invalid streams_producer_t\n", [&] { return streams_producer_flush(wrong); }},
      {"producer handle is NULL\n",
       [&] { return streams_producer_get_num_partitions(nullptr, nullptr, nullptr); }},
      {"topic name is NULL\n",
       [&] { return streams_producer_get_num_partitions(wrong, nullptr, nullptr); }},
      {"num_partitions is NULL\n",
       [&] { return streams_producer_get_num_partitions(wrong, "/s:t", nullptr); }},
      {"Invalid streams_producer_t\n",
       [&] { return streams_producer_get_num_partitions(wrong, "/s:t", &n); }},
      {"producer handle is NULL\n",
       [&] { return streams_producer_send_buffer_get_size(nullptr, nullptr); }},
      {"count is NULL\n", [&] { return streams_producer_send_buffer_get_size(wrong, nullptr); }},
      {"Invalid streams_producer_t\n",
       [&] { return streams_producer_send_buffer_get_size(wrong, &n); }},
      // The value's checks come before the key's.
      {"topic partition is NULL\n",
       [&] { return streams_producer_record_create(nullptr, nullptr, 1, nullptr, 1, nullptr); }},
      {"value is NULL\n",
       [&] { return streams_producer_record_create(tp, nullptr, 1, nullptr, 1, nullptr); }},
      {"value is not NULL but value size is 0\n",
       [&] { return streams_producer_record_create(tp, "k", 0, "v", 0, nullptr); }},
      {"key is NULL\n",
       [&] { return streams_producer_record_create(tp, nullptr, 3, nullptr, 0, nullptr); }},
      {"key is not NULL, but size is zero\n",
       [&] { return streams_producer_record_create_v10(tp, "k", 0, nullptr, 0, 5, nullptr); }},
      {"producer record is NULL\n",
       [&] { return streams_producer_record_create(tp, nullptr, 0, nullptr, 0, nullptr); }},
      {"Invalid streams_topic_partition_t\n",
       [&] { return streams_producer_record_create(config, nullptr, 0, nullptr, 0, &out); }},
      {"producer record is NULL\n",
       [&] { return streams_producer_record_get_key(nullptr, nullptr, nullptr); }},
      {"key is NULL\n", [&] { return streams_producer_record_get_key(wrong, nullptr, nullptr); }},
      {"key size is NULL\n",
       [&] { return streams_producer_record_get_key(wrong, &bytes, nullptr); }},
      {"Invalid streams_producer_record_t\n",
       [&] { return streams_producer_record_get_key(wrong, &bytes, &size); }},
      {"value is NULL\n",
       [&] { return streams_producer_record_get_value(wrong, nullptr, nullptr); }},
      {"value size is NULL\n",
       [&] { return streams_producer_record_get_value(wrong, &bytes, nullptr); }},
      {"Invalid streams_producer_record_t\n",
       [&] { return streams_producer_record_get_value(wrong, &bytes, &size); }},
      {"topic_partition_t is NULL\n",
       [&] { return streams_producer_record_get_topic_partition(wrong, nullptr); }},
      {"Invalid streams_producer_record_t\n",
       [&] { return streams_producer_record_get_topic_partition(wrong, &out); }},
      {"timestamp ptr is NULL\n",
       [&] { return streams_producer_record_get_timestamp(wrong, nullptr); }},
      {"Invalid streams_producer_record_t\n",
       [&] { return streams_producer_record_get_timestamp(wrong, &ts); }},
      {"producer record is NULL\n", [&] { return streams_producer_record_destroy(nullptr); }},
      {"Invalid streams_producer_record_t\n",
       [&] { return streams_producer_record_destroy(wrong); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const Printed printed = Capture(c.call);
    EXPECT_EQ(printed.result, EINVAL);
    // The whole captured text is compared, so a second message after the expected one fails as
    // well.
    EXPECT_EQ(printed.line, c.line);
  }
  // These results also show that the refused calls did no harm: the table passed config and tp to
  // destroy functions of other kinds, and both must still be destroyable here.
  EXPECT_EQ(streams_producer_record_destroy(record), 0);
  EXPECT_EQ(streams_topic_partition_destroy(negative), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
  EXPECT_EQ(streams_config_destroy(config), 0);
}

// A destroyed handle is refused by every call, also once a new handle of its kind has been made in
// the freed memory, and a second destroy is refused too: nothing is judged by the freed bytes.
TEST(StreamsHandles, ADestroyedHandleStaysRefusedWhenItsMemoryIsReused) {
  const struct {
    const char* kind;
    std::function<void*()> make;
    // Must return 0 on a live handle, because the same call is made on the stale handle and on the
    // fresh ones.
    std::function<int(void*)> use;
    std::function<int(void*)> destroy;
    // The line expected from both use and destroy when they are given the stale handle.
    const char* refused;
  } kKinds[] = {
      {"config",
       [] {
         streams_config_t c = nullptr;
         // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
         // function that returns one.
         EXPECT_EQ(streams_config_create(&c), 0);
         return c;
       },
       [](void* c) { return streams_config_set(c, "group.id", "g"); },
       [](void* c) { return streams_config_destroy(c); }, "Invalid streams_config_t\n"},
      {"partition",
       [] {
         streams_topic_partition_t tp = nullptr;
         EXPECT_EQ(streams_topic_partition_create("/s:t", 1, &tp), 0);
         return tp;
       },
       [](void* tp) {
         int id = 0;
         return streams_topic_partition_get_partition_id(tp, &id);
       },
       [](void* tp) { return streams_topic_partition_destroy(tp); },
       "Invalid streams_topic_partition_t\n"},
  };
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.kind);
    // Many made and destroyed in turn, so that the allocator hands the freed memory out again.
    void* stale = k.make();
    ASSERT_NE(stale, nullptr);
    // From here on stale is only an old value to compare and to pass in; the object behind it is
    // gone.
    ASSERT_EQ(k.destroy(stale), 0);
    std::vector<void*> fresh;
    // All 64 stay alive together until the stale handle has been tried, so the old memory is
    // likely to be occupied at that moment.
    for (int i = 0; i < 64; ++i) fresh.push_back(k.make());
    // If a new handle had the old value, a call with the stale one would silently reach the new
    // object.
    for (void* h : fresh) EXPECT_NE(h, stale);
    for (const auto& call : {k.use, k.destroy}) {
      const Printed printed = Capture([&] { return call(stale); });
      EXPECT_EQ(printed.result, EINVAL);
      EXPECT_EQ(printed.line, k.refused);
    }
    // The fresh handles must still work, which shows that the refused destroy of the stale one did
    // not take down any of them.
    for (void* h : fresh) {
      EXPECT_EQ(k.use(h), 0);
      EXPECT_EQ(k.destroy(h), 0);
    }
  }

  // A record's partition handle is the caller's; a destroyed record is refused, and so is a
  // pointer that was never a handle.
  streams_topic_partition_t tp = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", 0, &tp), 0);
  streams_producer_record_t stale = nullptr;
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, "v", 1, &stale), 0);
  ASSERT_EQ(streams_producer_record_destroy(stale), 0);
  streams_producer_record_t fresh = nullptr;
  // The value differs from the first record's "v", so the read below tells which record answered.
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, "w", 1, &fresh), 0);
  const void* value = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(Capture([&] { return streams_producer_record_get_value(stale, &value, &size); }).result,
            EINVAL);
  EXPECT_EQ(Capture([&] { return streams_producer_record_destroy(stale); }).result, EINVAL);
  // The address of an ordinary variable is readable memory, so the refusal cannot depend on the
  // pointer being bad.
  int local = 0;
  EXPECT_EQ(Capture([&] { return streams_producer_record_destroy(&local); }).result, EINVAL);
  // Asserted because the next line builds a string from this pointer and size.
  ASSERT_EQ(streams_producer_record_get_value(fresh, &value, &size), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(value), size), "w");
  EXPECT_EQ(streams_producer_record_destroy(fresh), 0);
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

TEST(StreamsRecords, KeepWhatTheyWereMadeWith) {
  streams_topic_partition_t tp = nullptr;
  ASSERT_EQ(streams_topic_partition_create("/s:t", 3, &tp), 0);
  streams_producer_record_t plain = nullptr;
  // A record may have neither key nor value, as long as both sizes are 0.
  ASSERT_EQ(streams_producer_record_create(tp, nullptr, 0, nullptr, 0, &plain), 0);
  int64_t ts = 0;
  EXPECT_EQ(streams_producer_record_get_timestamp(plain, &ts), 0);
  // A record made without a timestamp reports -1.
  EXPECT_EQ(ts, -1);
  const char key[] = "key";
  const char value[] = "value";
  streams_producer_record_t timed = nullptr;
  // The sizes 3 and 5 leave out the terminating zero bytes of the two arrays.
  ASSERT_EQ(streams_producer_record_create_v10(tp, key, 3, value, 5, 1234, &timed), 0);
  const void* got = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(streams_producer_record_get_key(timed, &got, &size), 0);
  // This compares addresses, not text: the record hands back the caller's own pointer, so the key
  // and value bytes must outlive the record.
  EXPECT_EQ(got, key);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(streams_producer_record_get_value(timed, &got, &size), 0);
  EXPECT_EQ(got, value);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(streams_producer_record_get_timestamp(timed, &ts), 0);
  EXPECT_EQ(ts, 1234);
  streams_topic_partition_t back = nullptr;
  EXPECT_EQ(streams_producer_record_get_topic_partition(timed, &back), 0);
  // The very same handle comes back, not a new one, so it must not be destroyed a second time.
  EXPECT_EQ(back, tp);
  EXPECT_EQ(streams_producer_record_destroy(timed), 0);
  EXPECT_EQ(streams_producer_record_destroy(plain), 0);
  // Succeeds after both records are gone, so destroying a record leaves its partition to the
  // caller.
  EXPECT_EQ(streams_topic_partition_destroy(tp), 0);
}

}  // namespace
