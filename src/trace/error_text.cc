/*
 * Turns an error number into text, looking first in a table of its own wordings and then asking
 * the platform.
 */
#include "trace/error_text.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace vekt::fs {
namespace {

constexpr struct {
  int err;
  const char* text;
} kOwnTexts[] = {
    {0, "Success"},
    {116, "Stale File handle"},
    {136, "Path has symlinks to another cluster"},
    {137, "Invalid region size, needs to be at least 256MB"},
    {20020, "No ticket to communicate with the server"},
    {20021, "Invalid ticket used to communicate with the server"},
    {20022, "Tiered file"},
    {20023, "Tiered file"},
    {20024, "Overwrites at given offset during tier read"},
    {20025, "The server cannot check the ticket yet, try again"},
    // The object-store index service's ZSIErrCode.
    {33001, "ZSIErrStart"},
    {33002, "ZSIErrRowMarkedForPurge"},
    {33003, "ZSIErrDuplicateOp"},
    {33004, "ZSIErrOpNotPermitted"},
    {33005, "ZSIErrAccessDenied"},
    {33006, "ZSIErrRetryTagUpdate"},
    {33007, "ZSIErrRetryS3BucketVnOp"},
    {33008, "ZSIErrInvalidVersionId"},
    {33009, "ZSIErrMissingInput"},
};

}  // namespace

const char* STRERROR(int err) {
  // -116 and 116 both give "Stale File handle". INT_MIN is left as it is because its absolute
  // value does not fit an int.
  if (err != INT_MIN) err = std::abs(err);
  for (const auto& own : kOwnTexts) {
    // The table comes first, so 0 and 116 get its wording although the platform has texts for them
    // too.
    if (own.err == err) return own.text;
  }
  // Not strerror: it frees the previous unknown number's text, which a caller may still hold.
  static constinit thread_local char unknown[64] = {};
  // This is the GNU form, which returns the text's address: either a constant string or `unknown`,
  // filled in.
  return strerror_r(err, unknown, sizeof(unknown));
}

}  // namespace vekt::fs
