// The short text with which a failed table operation is traced and reported.
#pragma once

#include <string>
#include <string_view>

namespace vekt::fs {

class AccessResponse;
class TableState;

// With a refusal from the table service: "Permission denied(13), action=WRITE, user=USER,
// family=FAMILY:QUALIFIER", the family named from the table's cached schema (empty if it is not
// cached) and the qualifier's unprintable bytes escaped; the whole text however long. Otherwise
// the error's description and the error itself, with its sign. Never sends; thread-safe.
std::string ErrorString(const TableState& table, std::string_view userName, int err,
                        const AccessResponse* access);

}  // namespace vekt::fs
