// How the streams clients that Java opens take their user from a Java user-info object.
#pragma once

namespace vekt::fs {

// Lets streams clients resolve Java user-info objects; called by every native that opens one.
// Idempotent, any thread.
void UseJavaUsers();

}  // namespace vekt::fs
