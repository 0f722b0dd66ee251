// The checks that every topic operation of the administration client makes of its arguments
// before it opens a stream.
#pragma once

#include "base/string_ref.h"

namespace vekt::fs {

// The stream path and the topic of a full topic name, as views of its bytes; EINVAL, traced, for
// a name that is not valid.
[[nodiscard]] int SplitTopicFullName(StringRef topicFullName, StringRef* streamName,
                                     StringRef* topicName);

// Whether `ttype` is one of the three timestamp types; a topic row holds no other.
bool IsTimestampType(int ttype);

}  // namespace vekt::fs
