// The master server of a container as the administration natives hand it to Java.
#pragma once

#include <cstdint>
#include <string>

namespace vekt::fs {

class VekClient;

// "host:port" of the master of `cid` into `*text`, cut to 254 characters; empty when the lookup
// fails or names no master with a host name. The lookup's code as a positive number.
[[nodiscard]] int MasterText(VekClient& client, uint32_t cid, std::string* text);

}  // namespace vekt::fs
