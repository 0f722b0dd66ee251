// The argument texts of the volume commands that the host-statistics service runs for the object
// store, and the verdict on their output. Pure functions: nothing is sent.
#pragma once

#include <string>
#include <string_view>

namespace vekt::fs {

namespace clustermetrics {
class ExecuteCommandResponse;
}
namespace zivu {
class AeObjectStoreProperties;
}

// The verdict on a command's output, by its first JSON status line.
enum class ExecCmdStatus : int {
  Success = 0,
  No_Response = -1,
  Partial_Success = -2,
  Error = -3,
};

// Whether `value` may stand as one argument of a command line: not empty, no white space, no NUL,
// and not starting with '-', so that it can neither split into more arguments nor pass for an
// option.
bool IsCommandArgument(std::string_view value);

// Writes the command line that creates an object-store volume named `name`, mounted at `path`,
// into `args` (`maxCmdArgLen` bytes with the NUL). Only the properties that are present add an
// option; the erasure-coding options need both column counts. EINVAL, with `args` untouched, when
// the line does not fit whole, a buffer is missing, or a value is no single argument.
[[nodiscard]] int FillCreateCommandRequest(char* args, int maxCmdArgLen, int aId, const char* path,
                                           const char* name, bool isAccountRoot, bool needsWorm,
                                           bool isInlineEc,
                                           const zivu::AeObjectStoreProperties& objStoreProperties);

// The argument texts of mounting `name` at `path` and of removing `name`; EINVAL on the same terms.
[[nodiscard]] int FillMountCommand(char* args, int argsLen, const char* name, const char* path);
[[nodiscard]] int FillRemoveCommand(char* args, int argsLen, const char* name);

// `s` without leading and trailing white space.
std::string trim(std::string_view s);

// The verdict of the first output line that begins, once trimmed, with a status line; else
// No_Response.
ExecCmdStatus getExecCmdStatus(const clustermetrics::ExecuteCommandResponse& resp);

}  // namespace vekt::fs
