// The process-wide cache of user and group names by id. A name is kept for 30 seconds. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vekt::fs {

// GetUserName and GetGroupName through the cache. A miss may block.
std::string apiCommonGetUserName(uint32_t uid);
std::string apiCommonGetGroupName(uint32_t gid);

// Records the name that a ticket gives `uid`. It outranks whatever the cache held.
void apiCommonSetIdName(uint32_t uid, std::string_view name);

void apiCommonClearIdTables();

}  // namespace vekt::fs
