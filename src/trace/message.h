// Turns a format and its arguments into text. The one printer behind trace records and log lines.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "trace/arguments.h"

namespace vekt::fs {

// The arguments of one message, strings and numbers apart, each in call order. The format says
// how they interleave.
struct MessageArguments {
  std::span<const std::string_view> strings;
  std::span<const uint64_t> words;
  bool startsWithString = false;
};

// Appends `format`, expanded as printf would. Safe for any format: a conversion that is
// unsupported or has no argument left is copied as it stands.
void AppendMessage(std::string& out, const char* format, const MessageArguments& arguments);

// Appends at most 127 characters, formatted by the C library.
[[gnu::format(printf, 2, 3)]] void AppendPrintf(std::string& out, const char* format, ...);

// Unpacks the varargs of a trace or log call. It refers to the caller's strings, so it must not
// outlive the call.
class CallArguments {
 public:
  // Reads no more than `maxStringLength` characters of a C string.
  CallArguments(trace_internal::Signature signature, va_list varargs, size_t maxStringLength);
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  MessageArguments View() const {
    return {{strings_, stringCount_}, {words_, wordCount_}, startsWithString_};
  }

 private:
  static constexpr size_t kFormattedValueSize = 128;

  size_t stringCount_ = 0;
  size_t wordCount_ = 0;
  bool startsWithString_;
  std::string_view strings_[trace_internal::kMaxStrings];
  uint64_t words_[trace_internal::kMaxArguments];
  char formatted_[trace_internal::kMaxStrings][kFormattedValueSize];
};

}  // namespace vekt::fs
