/*
 * Splits a subscription's full path into stream and topic pattern, then turns the pattern into one
 * that matches the encoded row keys a scan filters on.
 */
#include "stream/consumer/subscription/regex_subscription.h"

#include "format/stream/keys.h"
#include "stream/topics/topic_names.h"
#include "trace/printable.h"
#include "trace/trace.h"

namespace vekt::fs {

int RegexSubscription::ParseAndValidate(RunnelKeyFormat& keyFormat) {
  uint32_t streamSz = 0;
  uint32_t topicSz = 0;
  bool isRegex = false;
  if (CheckFullPathIsValid(regexFullPath, &streamSz, &topicSz, &isRegex) != 0) {
    VEKT_TRACE(StreamsListener, Err,
               "RegexSubscription for %s failed with %d while checking full path",
               Printable(regexFullPath), EINVAL);
    return EINVAL;
  }
  GetTopicAndStreamNameFromFullPath(regexFullPath, streamSz, topicSz, &streamName, &regexTopicName);
  rowKeyPattern_ = FormatRegexTopicName(regexTopicName, keyFormat);
  regexTopicNameWithPrefix = StringRef(rowKeyPattern_);
  return 0;
}

std::string FormatRegexTopicName(StringRef pattern, RunnelKeyFormat& keyFormat) {
  std::string_view text = pattern.view();
  // A caret left in would end up inside the encoded key, so it is dropped here and put in front of
  // the whole key below; a '$' is added only where the result does not already end in one.
  if (!text.empty() && text.front() == '^') text.remove_prefix(1);
  StringRef key = keyFormat.EncodeTopicMetaKey(StringRef(text), /*isRegex=*/true);
  std::string out = "^";
  out.append(key.data(), key.size());
  if (out.back() != '$') out.push_back('$');
  key.ReleaseMem();
  return out;
}

}  // namespace vekt::fs
