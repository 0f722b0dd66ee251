// Where the client's configuration files lie below the install directory. Any thread.
#pragma once

#include <optional>
#include <string>

namespace vekt::fs {

// The cluster list file.
std::string GetClusterConfFile();

// The cluster list file that the process started with, else the one above.
std::string ActiveClusterConfFile();
void SetActiveClusterConfFile(std::string path);

// The version of the Hadoop installed beside the client.
std::string GetHadoopVersion();

// The core-site.xml to read. A given `coreSitePath` is tried below the install directory, then as
// it stands, and is answered even if it does not exist. Without one, the answer is the first
// standard location that holds the file, or nothing.
std::optional<std::string> GetCoreSiteXmlPath(const char* coreSitePath);

}  // namespace vekt::fs
