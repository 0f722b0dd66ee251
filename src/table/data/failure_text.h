// What the trace of a failed single-row call or sync check says went wrong.
#pragma once

#include <cstdint>
#include <string>

namespace vekt::fs {

class AccessResponse;

// With a refusal: "Permission denied(13), action=WRITE, user=NAME, family=FAMILY:QUALIFIER", the
// family by its id. Otherwise the error's text and number. May block to look the user's name up.
std::string FailureText(int err, uint32_t uid, const AccessResponse* refusal);

}  // namespace vekt::fs
