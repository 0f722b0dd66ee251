// From what a caller writes to a cluster and an absolute path. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

// Where the path starts in `uri`: after "reduza://authority" or "reduza:", else at its beginning.
// Null for a URI without a path, of another scheme, or whose scheme and authority do not parse.
VEKT_EXPORT const char* parsePath(const char* uri);

// The component after a leading "/vekt/", else the default cluster. Empty if there is none.
VEKT_EXPORT std::string parseClusterName(std::string_view uri, bool* uriHasCluster = nullptr);

// Makes each run of slashes one, and drops a last one. 0, or -1 with errno EINVAL for no text.
VEKT_EXPORT int normalize(char* str);

// The process's working directory. A relative path is taken from the current one, and "$USERNAME"
// is the process's user. 0, or -1 with errno EINVAL or ENAMETOOLONG.
VEKT_EXPORT int setWorkingDirectory(const char* path);
// "/user/" and the user's name until it is set.
VEKT_EXPORT std::string getWorkingDirectory();

// A table name that is a path is its own; any other goes by the configured mapping rules.
VEKT_EXPORT std::optional<std::string> getTablePath(std::string_view tableName);

}  // namespace vekt::fs
