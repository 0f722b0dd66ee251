// The bytes, prefixes and widths of the stream keys. They equal the defaults of the stream
// vocabulary message, which the tests hold them to; they are constants here so that the keys of
// every row cost no lookup.
#pragma once

#include <cstdint>
#include <string_view>

namespace vekt::fs::stream_keys {

inline constexpr char kRowKeyTypeString = 3;
inline constexpr char kRowKeyTypeBinary = 15;

inline constexpr std::string_view kFeedPrefix = "p";
inline constexpr std::string_view kTopicPrefix = "t";
inline constexpr char kTopicEnd = ':';
inline constexpr std::string_view kTopicMetaPrefix = "T";
inline constexpr std::string_view kTopicMetaEnd = "U";
inline constexpr std::string_view kLogCompactionPrefix = "L";
inline constexpr std::string_view kLogCompactionEnd = "M";
inline constexpr std::string_view kAssignPrefix = "a";
inline constexpr std::string_view kAssignEnd = "b";
inline constexpr std::string_view kCursorPrefix = "c";
inline constexpr std::string_view kCursorEnd = "d";
inline constexpr std::string_view kGroupPrefix = "G";
inline constexpr std::string_view kProducerIdKey = "ip";

inline constexpr uint32_t kFeedWidth = 3;
inline constexpr uint32_t kTopicUniqWidth = 8;
inline constexpr uint32_t kSeqWidth = 16;
inline constexpr uint32_t kMsgOffsetWidth = 16;
inline constexpr uint32_t kMsgTypeWidth = 1;
inline constexpr uint32_t kMsgCountMinWidth = 2;
inline constexpr uint32_t kMsgCountMaxWidth = 8;
inline constexpr char kMsgCountPlaceholder = 0;

inline constexpr std::string_view kSeqInfinity = "7fffffffffffffff";
inline constexpr int64_t kSeqInfinityValue = INT64_MAX;
inline constexpr int kMaxFeedsPerTopic = 4095;
inline constexpr uint32_t kMaxMsgsPerRow = 64;

}  // namespace vekt::fs::stream_keys
