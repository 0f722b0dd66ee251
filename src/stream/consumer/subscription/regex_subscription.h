// One topic pattern of a consumer: a stream path, a ':' and a pattern over topic names, with the
// row-key pattern that selects the matching topics' metadata rows. Owns its copy of the text.
#pragma once

#include <string>

#include "base/string_ref.h"

namespace vekt::fs {

class RunnelKeyFormat;

class RegexSubscription {
 public:
  explicit RegexSubscription(StringRef fullPath) : text_(fullPath.data(), fullPath.size()) {
    regexFullPath = StringRef(text_);
  }
  RegexSubscription(const RegexSubscription&) = delete;
  RegexSubscription& operator=(const RegexSubscription&) = delete;

  // Splits the text by the full-name rules, the topic part being free, and builds the row-key
  // pattern. EINVAL, leaving the parts unset, when the text is no stream path and pattern.
  [[nodiscard]] int ParseAndValidate(RunnelKeyFormat& keyFormat);

  StringRef regexFullPath;
  StringRef streamName;
  StringRef regexTopicName;
  StringRef regexTopicNameWithPrefix;

 private:
  std::string text_;
  std::string rowKeyPattern_;
};

// The anchored pattern of the topic-metadata row keys whose topic name matches `pattern` (a
// leading '^' of the pattern is dropped).
std::string FormatRegexTopicName(StringRef pattern, RunnelKeyFormat& keyFormat);

}  // namespace vekt::fs
