// The argument texts of the volume commands, and the verdict on their output.
#include "objectstore/volume/command_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "proto/clustermetrics.pb.h"
#include "proto/zivuobjectstore.pb.h"

namespace vekt::fs {
namespace {

using zivu::AeObjectStoreProperties;

// The fixed end of the lines below: account 7, WORM buckets only.
#define TAIL                                                                                  \
  " -objectstoreaccountid 7  -tieringenable true -allows3buckets true -s3accountsroot false " \
  "-allows3wormbuckets true -inlineec false -createparent true -json"

// Every case here uses account 7 and the same path and name, so only the properties and the buffer
// size vary. The buffer starts full of 'x', so leftover bytes would show up in the result if the
// terminator were misplaced. A failure comes back as text such as "error " plus the code, which
// can never equal an expected line.
std::string Line(const AeObjectStoreProperties& props, size_t size = 1024) {
  std::string buffer(size, 'x');
  const int err = FillCreateCommandRequest(buffer.data(), static_cast<int>(size), 7, "/s3/a7",
                                           "s3vol.a7", false, true, false, props);
  return err == 0 ? std::string(buffer.c_str()) : "error " + std::to_string(err);
}

TEST(CommandLines, ACreateLineHasTheOptionsThatArePresentInTheirOrder) {
  AeObjectStoreProperties example;
  example.set_desiredreplication(3);
  example.set_labelname("default");
  example.set_numecdatacolumns(4);
  example.set_numecparitycolumns(2);
  EXPECT_EQ(Line(example),
            "-name s3vol.a7 -path /s3/a7 -replication 3 -label default "
            "-ecscheme 4+2 -ecenable true" TAIL);
  EXPECT_EQ(Line({}), "-name s3vol.a7 -path /s3/a7" TAIL);

  // Every option that properties can add is set here, so the expected text pins their full order.
  // A third column count extends the scheme from 4+2 to 4+2+1.
  AeObjectStoreProperties all;
  all.set_minreplication(2);
  all.set_desiredreplication(3);
  all.set_labelname("l");
  all.set_metalabelname("m");
  all.set_topology("/data");
  // Presence decides, not truth: a field set to false is still written, as "-dare false", while an
  // unset one leaves no trace.
  all.set_dareenabled(false);
  all.set_numecdatacolumns(4);
  all.set_numecparitycolumns(2);
  all.set_numeclocalparitycolumns(1);
  all.set_ectopology("/ec");
  all.set_eclabelname("e");
  all.set_labelid(9);  // Ids and names of the account write nothing.
  all.set_domainname("d");
  EXPECT_EQ(Line(all),
            "-name s3vol.a7 -path /s3/a7 -minreplication 2 -replication 3 "
            "-label l -nslabel m -topology /data -dare false -ecscheme "
            "4+2+1 -ectopology /ec -eclabel e -ecenable true" TAIL);

  // Without both column counts nothing of erasure coding is written.
  AeObjectStoreProperties half;
  // With the parity count unset, the topology and label set below must vanish too, and so must
  // "-ecenable true".
  half.set_numecdatacolumns(4);
  half.set_ectopology("/ec");
  half.set_eclabelname("e");
  EXPECT_EQ(Line(half), "-name s3vol.a7 -path /s3/a7" TAIL);
}

TEST(CommandLines, ALineMustFitWholeWithItsTerminator) {
  // The length of a line known to be good sets both limits: size() + 1 bytes hold the text and its
  // terminator, while size() bytes are one too few.
  const std::string whole = Line({});
  EXPECT_EQ(Line({}, whole.size() + 1), whole);
  std::string buffer(whole.size(), 'x');
  EXPECT_EQ(FillCreateCommandRequest(buffer.data(), static_cast<int>(buffer.size()), 7, "/s3/a7",
                                     "s3vol.a7", false, true, false, {}),
            EINVAL);
  EXPECT_EQ(buffer, std::string(whole.size(), 'x'));  // Nothing written.
  EXPECT_EQ(FillCreateCommandRequest(nullptr, 1024, 7, "/p", "n", false, false, false, {}), EINVAL);

  char mount[64];
  ASSERT_EQ(FillMountCommand(mount, sizeof(mount), "v", "/m"), 0);
  EXPECT_STREQ(mount, "-name v -path /m -json");
  // The line below has 25 characters, so 26 bytes are the least that hold it with its terminator.
  // Passing one byte less must give EINVAL rather than a shortened command.
  char remove[26];
  ASSERT_EQ(FillRemoveCommand(remove, sizeof(remove), "v"), 0);
  EXPECT_STREQ(remove, "-name v -force true -json");
  EXPECT_EQ(FillRemoveCommand(remove, sizeof(remove) - 1, "v"), EINVAL);
}

// A value that could split into more arguments or pass for an option is refused wherever it
// comes from: the caller, or ZIVU's properties.
TEST(CommandLines, AValueThatCouldAddOptionsIsRefused) {
  // The last entry needs its explicit length of 3, since building it from the bare literal would
  // stop at the NUL and leave just "a".
  const std::string kBad[] = {"", "-force", "a b", "a\tb", "a\nb", std::string("a\0b", 3)};
  for (const std::string& bad : kBad) {
    SCOPED_TRACE(testing::Message() << '"' << bad << '"');
    char buffer[1024];
    // A C string ends at the first NUL, so "a\0b" arrives as plain "a" and is accepted: its size
    // is 3 but strlen gives 1, and 0 is expected. For the other values both lengths agree, the
    // empty one included (0 and 0), and EINVAL is expected.
    EXPECT_EQ(FillCreateCommandRequest(buffer, sizeof(buffer), 1, "/p", bad.c_str(), false, false,
                                       false, {}),
              bad.size() == std::strlen(bad.c_str()) ? EINVAL : 0);
    EXPECT_EQ(FillRemoveCommand(buffer, sizeof(buffer), bad.c_str()),
              bad.size() == std::strlen(bad.c_str()) ? EINVAL : 0);
    // A protobuf string keeps its whole length, so here the NUL is seen and all six values must be
    // refused, with no exception for the last.
    AeObjectStoreProperties props;
    props.set_labelname(bad);
    EXPECT_EQ(
        FillCreateCommandRequest(buffer, sizeof(buffer), 1, "/p", "n", false, false, false, props),
        EINVAL);
    EXPECT_FALSE(IsCommandArgument(bad));
  }
  EXPECT_TRUE(IsCommandArgument("/var/objstore/domains/d/accounts/7"));
}

TEST(CommandLines, TheFirstStatusLineDecides) {
  // Each case pairs the output lines with the verdict expected. Blanks around a line are ignored,
  // but the status must open the line, have no spaces around its colon and be followed by a comma.
  // Lines that do not fit are passed over, so "noise" does not hide the ERROR after it, while
  // PARTIAL wins over a later OK.
  const struct {
    std::vector<std::string> lines;
    ExecCmdStatus verdict;
  } kCases[] = {
      {{}, ExecCmdStatus::No_Response},
      {{"{", R"(  "status":"OK",)", "}"}, ExecCmdStatus::Success},
      {{" \t\"status\":\"OK\",\"total\":1\r"}, ExecCmdStatus::Success},
      {{R"("status":"OK")"}, ExecCmdStatus::No_Response},  // No comma.
      {{R"("status" : "OK",)"}, ExecCmdStatus::No_Response},
      {{R"({"status":"OK",)"}, ExecCmdStatus::No_Response},  // Not at the start.
      {{R"("status":"PARTIAL",)", R"("status":"OK",)"}, ExecCmdStatus::Partial_Success},
      {{"noise", R"("status":"ERROR","errors":[])"}, ExecCmdStatus::Error},
  };
  for (const auto& c : kCases) {
    // back() on an empty vector is undefined, so the case without lines gets a name of its own.
    SCOPED_TRACE(c.lines.empty() ? "none" : c.lines.back());
    clustermetrics::ExecuteCommandResponse reply;
    for (const std::string& line : c.lines) reply.add_stdoutlines(line);
    EXPECT_EQ(getExecCmdStatus(reply), c.verdict);
  }
  // Only the ends are trimmed; the blank inside "a b" stays, and text made of blanks alone becomes
  // empty.
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \t "), "");
}

}  // namespace
}  // namespace vekt::fs
