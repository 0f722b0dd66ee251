// The C table API's log: its formatter against the C library's, and the lines it writes.
#include <gmock/gmock.h>
#include <vekt/table_log.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vekt::fs {
namespace {

// What the stream holds, from its start.
std::string Contents(FILE* stream) {
  // The flush must come before the rewind, as a stream may not go from writing straight to
  // reading. Each call starts again from the beginning, so one test can read the same stream
  // several times.
  fflush(stream);
  std::string text;
  rewind(stream);
  char chunk[4096];
  while (const size_t got = fread(chunk, 1, sizeof chunk, stream)) text.append(chunk, got);
  return text;
}

// Text without conversions, "%%" among it.
std::string Literal(std::mt19937& random, size_t most) {
  std::string text;
  // Counts printed characters, not bytes of format: "%%" takes two bytes but prints as one.
  const size_t length = random() % (most + 1);
  for (size_t i = 0; i < length; ++i) {
    if (random() % 50 == 0) {
      text += "%%";
    } else {
      // Gives '!' to '~', codes 33 to 126. A lone '%' would start a conversion that has no
      // argument, so it becomes '#'.
      const char c = static_cast<char>(' ' + 1 + random() % 94);
      text += c == '%' ? '#' : c;
    }
  }
  return text;
}

template <typename... Args>
void ExpectFormattedAsSnprintf(const std::string& format, Args... args) {
  // Holds the longest uncut text: four literals of at most 1500 characters make 6000, and the four
  // conversions add little more than a hundred.
  char expected[8192];
  const int full = snprintf(expected, sizeof expected, format.c_str(), args...);
  ASSERT_GE(full, 0);
  ASSERT_LT(full, static_cast<int>(sizeof expected));
  const std::string got = hb_format_log_message(format.c_str(), args...);
  if (full <= 4095) {
    EXPECT_EQ(got, expected);
  } else {
    // The marker is 10 characters, so 4085 kept ones and the marker fill the 4095 that fit. For
    // 5000 characters the number is 5000 - 4086 = 914, printed as 00914.
    char marker[24];
    snprintf(marker, sizeof marker, "...(%05d)", full - 4086);
    EXPECT_EQ(got, std::string(expected, 4085) + std::string(marker).substr(0, 10));
  }
}

TEST(Log, FormatsAsSnprintfAndMarksWhatItCuts) {
  // A fixed seed gives the same formats on every run, and the trace shows it on a failure.
  constexpr unsigned kSeed = 20261229;
  SCOPED_TRACE(kSeed);
  std::mt19937 random(kSeed);
  const char* const kInts[] = {"%d", "%5d", "%-3x", "%08d"};
  const char* const kStrings[] = {"%s", "%.3s", "%20s"};
  const char* const kDoubles[] = {"%f", "%.2e", "%g"};
  for (int round = 0; round < 300; ++round) {
    // Each conversion of a fixed kind and order, with text of any length around them.
    const std::string format = Literal(random, 1500) + kInts[random() % 4] + Literal(random, 1500) +
                               kStrings[random() % 3] + Literal(random, 1500) +
                               kDoubles[random() % 3] + Literal(random, 1500) + "%c";
    const std::string word(random() % 100, 'w');
    // The arguments must keep the format's order of int, string, double and character, since
    // varargs are not checked against a format built at run time.
    ExpectFormattedAsSnprintf(format, static_cast<int>(random()), word.c_str(), random() / 7.0,
                              'a' + static_cast<int>(random() % 26));
  }
  // The worked case: 5000 characters keep 4085 and say how many more there were.
  const std::string long_text(5000, 'x');
  EXPECT_EQ(std::string(hb_format_log_message("%s", long_text.c_str())),
            std::string(4085, 'x') + "...(00914)");
  // 4095 characters is the longest text that comes back whole, without a marker.
  EXPECT_EQ(std::string(hb_format_log_message("%s", std::string(4095, 'y').c_str())),
            std::string(4095, 'y'));
  EXPECT_STREQ(hb_format_log_message("%d", 7), get_format_log_buffer());
}

TEST(Log, TheLevelIsTheApplicationsAndAnInvalidOneIsRefused) {
  // Expects the level nobody has set yet, so within one process this test has to run before those
  // that change it.
  EXPECT_EQ(hb_log_get_level(), HBASE_LOG_LEVEL_INFO);
  FILE* stream = tmpfile();
  hb_log_set_stream(stream);
  hb_log_set_level(HBASE_LOG_LEVEL_INVALID);
  EXPECT_EQ(hb_log_get_level(), HBASE_LOG_LEVEL_INVALID);
  hb_log_set_level(HBASE_LOG_LEVEL_DEBUG);
  // 7 is refused: DEBUG stays in force and an ERROR line goes to the stream.
  // HBASE_LOG_LEVEL_INVALID, set above, is accepted like a real level.
  hb_log_set_level(static_cast<HBaseLogLevel>(7));
  EXPECT_EQ(hb_log_get_level(), HBASE_LOG_LEVEL_DEBUG);
  EXPECT_THAT(Contents(stream), testing::HasSubstr(" ERROR "));
  EXPECT_THAT(Contents(stream), testing::HasSubstr("(hb_log_set_level#"));
  EXPECT_THAT(Contents(stream), testing::HasSubstr("): Invalid log level: 7"));
  // Stays stderr although the lines above went to the temporary file.
  EXPECT_EQ(getLogStream(), stderr);
  EXPECT_EQ(getLogStream(), stderr);
}

TEST(Log, WritesOneLineOfTimeLevelAndPlaceWhateverTheLevel) {
  FILE* stream = tmpfile();
  hb_log_set_stream(stream);
  // If hb_log_message filtered by level, FATAL would drop the WARN and INFO lines expected below.
  hb_log_set_level(HBASE_LOG_LEVEL_FATAL);
  // The precise clock, as the log's: time() may read a coarse one that lags it.
  const auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  const time_t before = now();
  hb_log_message(HBASE_LOG_LEVEL_WARN, 12, "app.c", "main", "careful");
  hb_log_message(static_cast<HBaseLogLevel>(9), 13, nullptr, nullptr, nullptr);
  hb_log_message(HBASE_LOG_LEVEL_INFO, 14, "app.c", "main", hb_format_log_message("n=%d", 5));
  const time_t after = now();

  const std::string text = Contents(stream);
  const std::string pid = std::to_string(getpid());
  // The time is local, as strftime writes it, between the two readings.
  std::vector<std::string> times;
  // The clock may pass into a new second while the lines are written, so each second between the
  // readings is accepted.
  for (time_t t = before; t <= after; ++t) {
    tm local;
    localtime_r(&t, &local);
    char formatted[64];
    strftime(formatted, sizeof formatted, "%Y-%m-%d %H:%M:%S", &local);
    times.push_back(formatted);
  }
  const std::string kRests[] = {"WARN  " + pid + "@app.c(main#12): careful",
                                "?????"
                                " " +
                                    pid + "@(nil)((nil)#13): (nil)",
                                "INFO  " + pid + "@app.c(main#14): n=5"};
  // Each search starts where the last match ended, so the lines must also come in the order they
  // were logged.
  size_t from = 0;
  for (const std::string& rest : kRests) {
    SCOPED_TRACE(rest);
    const size_t at = text.find(rest, from);
    ASSERT_NE(at, std::string::npos) << text;
    // The time takes 19 characters and ",mmm " 5. Without this check a smaller position would wrap
    // around in the subtraction below.
    ASSERT_GE(at, 24u);
    // "YYYY-MM-DD HH:MM:SS,mmm " before it.
    EXPECT_THAT(times, testing::Contains(text.substr(at - 24, 19)));
    EXPECT_TRUE(std::regex_match(text.substr(at - 5, 5), std::regex(",\\d{3} ")));
    from = at + rest.size();
  }
}

TEST(Log, ThreadsLoggingAtOnceWriteWholeLines) {
  FILE* stream = tmpfile();
  vdb_log_set_stream(stream);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Length and letter follow from t and i, which the line also carries, so the reader can
        // rebuild the text. For t = 2 and i = 30 it is 20 + 44 % 40 = 24 times 'c'.
        const std::string message(20 + (t * 7 + i) % 40, static_cast<char>('a' + t));
        // The text stays in the formatter's buffer until it is logged, so a buffer shared between
        // threads would show here as mixed messages.
        hb_log_message(HBASE_LOG_LEVEL_INFO, i, "threads.c", "worker",
                       hb_format_log_message("%d:%s", t, message.c_str()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string text = Contents(stream);
  // One digit is enough for the thread, as t stays below 8, and the letters run from 'a' to 'h' to
  // match.
  const std::regex line("INFO  \\d+@threads\\.c\\(worker#(\\d+)\\): (\\d):([a-h]+)");
  int whole = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    const int t = std::stoi((*it)[2]);
    const int i = std::stoi((*it)[1]);
    EXPECT_EQ((*it)[3].str(), std::string(20 + (t * 7 + i) % 40, static_cast<char>('a' + t)));
    ++whole;
  }
  // A torn line fails the pattern or the text comparison, so all 8 * 200 = 1600 must be found.
  EXPECT_EQ(whole, kThreads * kLines);
}

// A line is cut where a trace entry ends.
TEST(Log, ALineIsCutAt255Characters) {
  FILE* stream = tmpfile();
  vdb_log_set_stream(stream);
  vdb_log_set_stream(nullptr);  // Keeps the stream.
  vdb_log_message((std::string(300, 'z') + "END").c_str());
  const std::string text = Contents(stream);
  // With the next check this pins the run of 'z' to exactly 255 of the 300 sent.
  EXPECT_THAT(text, testing::HasSubstr(std::string(255, 'z')));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(std::string(256, 'z'))));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("END")));
}

}  // namespace
}  // namespace vekt::fs
