/*
 * Checks the reading of a saved trace buffer whose records hold format addresses instead of texts,
 * with a map file supplying the formats. The fixture builds a two-record image with the same codec
 * and buffer types that recording uses. Its Dump helper writes image and map to disk, loads them
 * and returns what was printed, leaving the result in err_. The later tests damage the image or
 * the map and expect an error or harmless text.
 */
#include "trace/trace_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/sandbox/sandbox.h"
#include "trace/modules.h"
#include "trace/record_buffer.h"
#include "trace/source_files.h"

namespace vekt::fs {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The blank line counts as one of the map's three lines. The two formats take their arguments in
// opposite orders.
constexpr char kMap[] = "0x1000 first %s %d\n\n0x2000 second %d %s\n";

// An image of two records, each with a string and a number, whose formats are 0x1000 and 0x2000.
class TraceImageTest : public ::testing::Test {
 protected:
  TraceImageTest() {
    const RecordCodec codec;
    RecordBuffer buffer(1024);
    for (const uint64_t number : {1, 2}) {
      const std::string_view text = "text";
      // The last member says whether the string comes first, which holds for record 1 and not for
      // record 2.
      const MessageArguments arguments = {{&text, 1}, {&number, 1}, number == 1};
      const RecordCodec::Shape shape = codec.ShapeOf(arguments);
      TraceEntry& entry = *buffer.AllocEntry(shape.length);
      entry.level = TraceLevel::Info;
      entry.module = Module::Client;
      entry.type = shape.type;
      entry.source = {FileId::Fuse, 12};
      entry.timestamp = {1'709'647'629, 999'999};
      entry.userDefID = 7;
      // Not a real pointer: 1 << 12 is 0x1000 and 2 << 12 is 0x2000, the keys in kMap.
      entry.fmt = reinterpret_cast<const char*>(number << 12);
      codec.Store(arguments, entry);
      // Taken before the append, so after the loop it is the offset where the last record starts.
      cursors_.prev = bytes_.size();
      bytes_.append(reinterpret_cast<char*>(&entry), TraceEntry::SizeFor(entry.length));
    }
    cursors_.current = bytes_.size();
  }

  std::string Dump(const std::string& bytes, const std::string& map, uint32_t lines) {
    test::PutFile(dir_ + "/image", bytes);
    test::PutFile(dir_ + "/map", map);
    ::testing::internal::CaptureStdout();
    // The size stated is that of the intact image, whatever was written, which is how a short file
    // comes to be refused. Dump is skipped after a failure, so err_ keeps the first error.
    err_ = image_.SetBuffer((dir_ + "/image").c_str(), bytes_.size(), cursors_);
    if (err_ == 0) err_ = image_.Dump((dir_ + "/map").c_str(), lines);
    return ::testing::internal::GetCapturedStdout();
  }

  const std::string dir_ = test::MakeTempDir();
  std::string bytes_;
  TraceImage::Cursors cursors_;
  TraceImage image_;
  int err_ = 0;
};

TEST_F(TraceImageTest, PrintsThroughItsMap) {
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string prefix =
      "2024-03-05 14:07:09,9999 INFO Client fs/client/fuse/cc/fuse:12 Thread: 7 ";
  const std::string first = prefix + "first text 1\n";
  const std::string second = prefix + "second 2 text\n";
  EXPECT_EQ(Dump(bytes_, kMap, 3), first + second);
  EXPECT_EQ(err_, 0);
  char text[512];
  EXPECT_EQ(std::string(text, image_.Print(text, sizeof(text))), second + first);

  // With one map line read, the second record has no format; that is reported along with the
  // formats known, but is not an error.
  EXPECT_EQ(Dump(bytes_, kMap, 1), first +
                                       "No fmt string found for 0x2000\n"
                                       "-------- Format String Dump --------\n"
                                       "0x1000 first %s %d\n");
  EXPECT_EQ(err_, 0);
}

TEST_F(TraceImageTest, RefusesShortFiles) {
  EXPECT_THAT(Dump(bytes_, kMap, UINT32_MAX), HasSubstr("instead read 3 lines"));
  EXPECT_EQ(err_, EINVAL);
  EXPECT_THAT(Dump("short", kMap, 3), HasSubstr("instead read 5 bytes"));
  EXPECT_EQ(err_, EINVAL);
}

TEST_F(TraceImageTest, HostileFormatsAreNotExpanded) {
  const std::string map =
      "noblank\n0x1000 %n %s %s %*d %99999999d %d %d %\n0x2000 " + std::string(2000, 'x');
  const std::string out = Dump(bytes_, map, 3);
  // A record has one string and one number, so the first plain %s and %d are filled in, and the
  // conversions left over or not supported stay as written.
  EXPECT_THAT(out, HasSubstr(" %n text %s %*d %99999999d 1 %d %\n"));
  EXPECT_THAT(out, EndsWith(" " + std::string(255, 'x') + "\n"));
}

TEST_F(TraceImageTest, StopsAtALoop) {
  // Clears a byte of the second record's link, so that following it no longer leads to the end.
  bytes_[offsetof(TraceEntry, nextEntry) + cursors_.prev] = 0;
  EXPECT_THAT(Dump(bytes_, kMap, 3), MatchesRegex("[^\n]*first text 1\n.*Damaged record.*"));
  EXPECT_EQ(err_, EINVAL);
}

// Mostly a case for the sanitizers: a bad offset or index would be read out of bounds.
TEST_F(TraceImageTest, RandomDamageEndsCleanly) {
  std::mt19937 random(1);
  for (int round = 0; round < 1000; ++round) {
    std::string damaged = bytes_;
    for (int i = 0; i < 3; ++i) {
      // Hits a byte ahead of fmt in either record, so the format addresses stay intact and the
      // damage falls on the fields before them.
      damaged[random() % 2 * cursors_.prev + random() % offsetof(TraceEntry, fmt)] = random();
    }
    cursors_.lastEntry = random() % 40 * 8;
    ASSERT_THAT(Dump(damaged, kMap, 3), Not(HasSubstr("reading"))) << round;
    char text[2048];
    ASSERT_LT(image_.Print(text, sizeof(text)), 2048) << round;
  }
}

}  // namespace
}  // namespace vekt::fs
