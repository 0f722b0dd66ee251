/*
 * Checks how a log call is printed before the trace exists: the file number chooses the module and
 * source name, and the level number chooses the severity word. Standard error is captured around
 * each call.
 */
#include <gmock/gmock.h>
#include <vekt/fuse.h>

#include <string>

namespace vekt::fs {
namespace {

using testing::MatchesRegex;

// Before the trace is set up, as in a process that has not connected yet.
TEST(FuseLogging, BeforeTheTraceLinesGoToStandardErrorUnderTheFilesModule) {
  // The numbers 15 and -1 both give the FuseOps names, so an index outside the table still prints
  // a usable line.
  const struct {
    int file;
    uint8_t level;
    const char* expected;
  } cases[] = {
      {12, 4, "DEBUG FuseCommonAsync fs/client/fuse/cc/async/common_layer_rw:77 text 12"},
      {0, 1, "ERROR Fuse fs/client/fuse/cc/fuse:77 text 0"},
      {5, 2, "WARN NFSExport fs/client/nfs/cc/export:77 text 5"},
      {15, 0, "FATAL FuseOps fs/client/fuse/cc/fuse_ops_ll:77 text 15"},
      {-1, 3, "INFO FuseOps fs/client/fuse/cc/fuse_ops_ll:77 text -1"},
      {1, 9, "DEBUG Fusell fs/client/fuse/cc/fuse_ll:77 text 1"},  // Beyond DEBUG is DEBUG.
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    fuseLogging(c.file, 77, c.level, "text %d", c.file);
    const std::string printed = testing::internal::GetCapturedStderr();
    // The time stamp varies, so only its shape is matched, with four digits after the comma.
    EXPECT_THAT(printed, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8},[0-9]{4} " +
                                      std::string(c.expected) + "\n"))
        << c.file;
  }
}

}  // namespace
}  // namespace vekt::fs
