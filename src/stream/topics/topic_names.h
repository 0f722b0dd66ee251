// Topic full names: a stream path, a ':' and a topic name, as in /s1:t1 or /vekt/c2/apps/s1:t1.
// The checks and the split work on the caller's bytes and allocate nothing; only
// GetFullPathFromTopicAndStreamName builds a name. Reentrant.
#pragma once

#include <cstdint>

#include "base/string_ref.h"

namespace vekt::fs {

inline constexpr size_t kMaxTopicNameLength = 255;

// Not empty and beginning with '/'.
[[nodiscard]] int CheckStreamPathIsValid(StringRef streamPath);

// 1 to 255 bytes, neither "." nor "..", of letters and digits (in the process's locale; ASCII in
// the default one), '_', '-' and '.'. With `isRegex`
// given, a name holding any other byte is accepted as a pattern and `*isRegex` says so.
[[nodiscard]] int CheckTopicNameIsValid(StringRef topicName, bool* isRegex = nullptr);

// The separator is the leftmost ':' of the last path component, which must not be empty before it;
// a ':' in an earlier component splits nothing. The topic after it passes CheckTopicNameIsValid.
[[nodiscard]] int CheckFullPathIsValid(StringRef fullPath, uint32_t* streamPathSz,
                                       uint32_t* topicSz, bool* isRegex = nullptr);

// CheckFullPathIsValid when only the pattern flag matters.
[[nodiscard]] int IsRegexTopicName(StringRef fullPath, bool* isRegex);

// Views into a name that passed CheckFullPathIsValid with these sizes.
void GetTopicAndStreamNameFromFullPath(StringRef fullPath, uint32_t streamPathSz, uint32_t topicSz,
                                       StringRef* streamPath, StringRef* topic);

// "stream:topic" in a new NUL-terminated array, which the caller frees with StringRef::ReleaseMem.
StringRef GetFullPathFromTopicAndStreamName(StringRef streamPath, StringRef topic);

}  // namespace vekt::fs
