#pragma once

namespace vekt::fs {

// The text of an error number of either sign, the platform's own numbers included. Never null and
// never to be freed; the text of an unknown number lasts until the thread's next such call.
// Thread-safe.
const char* STRERROR(int err);

}  // namespace vekt::fs
