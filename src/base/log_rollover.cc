/*
 * Rotates a log by size: checks the file's length, shifts the numbered copies up by one, then
 * reopens the given streams on the emptied name.
 */
#include "base/log_rollover.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/strings.h"

namespace vekt::fs {

int CheckLogFileRollOver(const char* name, off_t maxSizeMiB, int numFiles, FILE* first,
                         FILE* second) {
  if (name == nullptr) return 0;
  struct stat status;
  if (stat(name, &status) != 0) return errno;
  if (status.st_size >> 20 < maxSizeMiB || numFiles < 2) return 0;

  // A copy that does not exist yet just fails to be renamed.
  const auto copy = [name](int i) { return i == 0 ? name : StringPrintf("%s.%d", name, i); };
  // Highest number first, so no copy is overwritten before it has moved: with 3 files, name.1
  // replaces name.2, then name becomes name.1.
  for (int i = numFiles - 2; i >= 0; --i) rename(copy(i).c_str(), copy(i + 1).c_str());

  for (FILE* stream : {first, second}) {
    if (stream != nullptr && freopen(name, "a+", stream) == nullptr) return errno;
  }
  return 0;
}

}  // namespace vekt::fs
