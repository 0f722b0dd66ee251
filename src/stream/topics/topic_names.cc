/*
 * Checks stream paths, topic names and full names of the form "stream:topic", and splits or joins
 * them. A caller first gets the two sizes from CheckFullPathIsValid and then passes them to
 * GetTopicAndStreamNameFromFullPath, which cuts without checking.
 */
#include "stream/topics/topic_names.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vekt::fs {
namespace {

// Letters and digits as the process's locale classifies them, as every client of a stream does.
bool PlainTopicByte(char c) {
  // The cast matters: isalnum is undefined for negative values other than EOF, which a signed char
  // can hold.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

}  // namespace

int CheckStreamPathIsValid(StringRef streamPath) {
  return !streamPath.empty() && streamPath.data()[0] == '/' ? 0 : EINVAL;
}

int CheckTopicNameIsValid(StringRef topicName, bool* isRegex) {
  if (isRegex != nullptr) *isRegex = false;
  const std::string_view name = topicName.view();
  if (name.empty() || name.size() > kMaxTopicNameLength || name == "." || name == "..") {
    return EINVAL;
  }
  for (char c : name) {
    if (PlainTopicByte(c)) continue;
    // One other byte makes the name a regex if the caller accepts those, else invalid. The rest is
    // not looked at, nor is the expression's syntax checked.
    if (isRegex == nullptr) return EINVAL;
    *isRegex = true;
    break;
  }
  return 0;
}

int CheckFullPathIsValid(StringRef fullPath, uint32_t* streamPathSz, uint32_t* topicSz,
                         bool* isRegex) {
  if (isRegex != nullptr) *isRegex = false;
  if (CheckStreamPathIsValid(fullPath) != 0 || fullPath.size() <= 1) return EINVAL;
  const std::string_view name = fullPath.view();
  // The last path component, from the last '/' on; its leftmost ':' separates.
  const size_t slash = name.rfind('/');
  // The path starts with '/', so the search above found one. In "/a:b/c:t" the slash is at 4 and
  // the colon at 6, giving sizes 6 and 1.
  const size_t colon = name.find(':', slash);
  if (colon == std::string_view::npos || colon == slash + 1) return EINVAL;
  const StringRef topic(name.data() + colon + 1, name.size() - colon - 1);
  if (int err = CheckTopicNameIsValid(topic, isRegex); err != 0) return err;
  *streamPathSz = static_cast<uint32_t>(colon);
  *topicSz = static_cast<uint32_t>(topic.size());
  return 0;
}

int IsRegexTopicName(StringRef fullPath, bool* isRegex) {
  uint32_t streamPathSz = 0;
  uint32_t topicSz = 0;
  return CheckFullPathIsValid(fullPath, &streamPathSz, &topicSz, isRegex);
}

void GetTopicAndStreamNameFromFullPath(StringRef fullPath, uint32_t streamPathSz, uint32_t topicSz,
                                       StringRef* streamPath, StringRef* topic) {
  *streamPath = StringRef(fullPath.data(), streamPathSz);
  *topic = StringRef(fullPath.data() + streamPathSz + 1, topicSz);
}

StringRef GetFullPathFromTopicAndStreamName(StringRef streamPath, StringRef topic) {
  const size_t size = streamPath.size() + 1 + topic.size();
  // The caller owns this array and frees it with delete[]. The closing NUL is not counted in the
  // returned size.
  char* name = new char[size + 1];
  if (!streamPath.empty()) memcpy(name, streamPath.data(), streamPath.size());
  name[streamPath.size()] = ':';
  if (!topic.empty()) memcpy(name + streamPath.size() + 1, topic.data(), topic.size());
  name[size] = '\0';
  return {name, size};
}

}  // namespace vekt::fs
