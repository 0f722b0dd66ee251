// What the trace of a failed single-row call or sync check says went wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vekt::fs {

class AccessResponse;

// With a refusal: "Permission denied(13), action=WRITE, user=NAME, family=FAMILY:QUALIFIER", the
// family by its id. Otherwise the error's text and number. May block to look the user's name up.
std::string FailureText(int err, uint32_t uid, const AccessResponse* refusal);

// The text of a refusal, with the family as given; the qualifier, if the refusal has one, with its
// unprintable bytes escaped. Whole, however long.
std::string RefusalText(const AccessResponse& refusal, std::string_view user,
                        std::string_view family);

}  // namespace vekt::fs
