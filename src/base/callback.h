#pragma once

namespace vekt::fs {

// Every asynchronous step and completion: `err` is 0 or a positive errno. Held as CallbackFunc*.
using CallbackFunc = void(void* arg, int err);

}  // namespace vekt::fs
