#pragma once

#include <sys/types.h>

#include <cstdio>

namespace vekt::fs {

// Keeps a plain log file, typically a daemon's standard output and error, below a size. Once it has
// reached `maxSizeMiB` it becomes "name.1", older copies move up to at most `numFiles` - 1, and the
// streams are reopened on a fresh file. Does nothing without a name or with fewer than two files.
[[nodiscard]] int CheckLogFileRollOver(const char* name, off_t maxSizeMiB, int numFiles,
                                       FILE* first, FILE* second = nullptr);

}  // namespace vekt::fs
