// Another program that shares a file: it appends to it through the C file API, with a client of
// its own, and closes it.
//
//   file_path_appender PATH COUNT   appends COUNT bytes, byte i of them AppendedByte(i)
//
// Prints "ok" and exits 0 once the close has returned, or names the step that failed with its
// errno and exits 1.
#include <fcntl.h>
#include <vekt/hdfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/file/path/appended_bytes.h"

namespace {

void Check(bool ok, const char* step) {
  if (ok) return;
  std::printf("%s: errno %d\n", step, errno);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Check(argc == 3, "arguments");
  const std::string bytes = vekt::fs::AppendedBytes(std::strtoul(argv[2], nullptr, 10));
  hdfsFS fs = hdfsConnectNewInstance("default", 0);
  Check(fs != nullptr, "connect");
  hdfsFile file = hdfsOpenFile(fs, argv[1], O_WRONLY | O_APPEND, 0, 0, 0);
  Check(file != nullptr, "open");
  const auto length = static_cast<tSize>(bytes.size());
  Check(hdfsWrite(fs, file, bytes.data(), length) == length, "write");
  Check(hdfsCloseFile(fs, file) == 0, "close");
  Check(hdfsDisconnect(fs) == 0, "disconnect");
  std::printf("ok\n");
  return 0;
}
