// This program's pthread_mutex_lock counts every lock taken by every thread, the library's
// included, for the tests that show a hot path taking few. Not under the sanitizers, whose own
// interceptors stand in that place.
#pragma once

namespace vekt::fs {

// Whether the locks are counted in this build.
bool LocksCounted();
// The mutex locks taken so far.
long CountedLocks();

}  // namespace vekt::fs
