#include "table/filter/filter.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "proto/dbfilters.pb.h"
#include "table/filter/filter_arguments.h"
#include "table/filter/filter_ids.h"
#include "table/filter/leaf_filter.h"
#include "table/filter/trace_bytes.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

bool EndsName(char c) { return c == ' ' || c == '\t' || c == '('; }

// The first ")" at or after `start` that no open quote hides, or `len`. '' is a doubled quote
// wherever it stands.
size_t FindCallEnd(const char* text, size_t len, size_t start) {
  bool quoted = false;
  for (size_t i = start; i < len; ++i) {
    if (text[i] == '\'') {
      if (i + 1 < len && text[i + 1] == '\'') {
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (text[i] == ')' && !quoted) {
      return i;
    }
  }
  return len;
}

}  // namespace

VektCFilter::VektCFilter(std::string_view name, uint32_t id, uint32_t depth)
    : filterName_(name), hashCode_(id), depth_(depth) {}

VektCFilter::~VektCFilter() = default;

void VektCFilter::releaseFilterMsg() { retFilterMsg_.reset(); }

void VektCFilter::print() const {
  printf("Filter: name=%.*s:%zu, numArgs=%zu, len=%u\n", static_cast<int>(filterName_.size()),
         filterName_.data(), filterName_.size(), args_.size(), filterLen_);
}

FilterMsg* VektCFilter::serializeProtoBuf(const google::protobuf::MessageLite& message) {
  // The runtime stops the process on a message past this size rather than fail.
  if (message.ByteSizeLong() > INT_MAX) {
    VEKT_TRACE(LibHbaseApi, Err, "Filter %s is too large to send: %ld bytes", filterName_,
               message.ByteSizeLong());
    return nullptr;
  }
  auto envelope = std::make_unique<FilterMsg>();
  const std::array<char, 8> id = FilterIdDigits(hashCode_);
  envelope->set_id(id.data(), id.size());
  message.SerializeToString(envelope->mutable_serializedstate());
  retFilterMsg_ = std::move(envelope);
  return retFilterMsg_.get();
}

std::unique_ptr<VektCFilter> VektCFilter::extractFilter(const char* text, size_t len,
                                                        uint32_t curIdx) {
  // Positions in the text are 32 bits wide.
  len = std::min<size_t>(len, UINT32_MAX);
  const size_t close = curIdx < len ? FindCallEnd(text, len, curIdx) : len;
  if (close >= len) {
    VEKT_TRACE(LibHbaseApi, Err, "Invalid filter format");
    return nullptr;
  }
  const size_t nameEnd = std::find_if(text + curIdx, text + len, EndsName) - text;
  if (nameEnd >= len || nameEnd == 0) {
    VEKT_TRACE(LibHbaseApi, Err, "Invalid filter format");
    return nullptr;
  }
  // Names are short and hold no ")", so a name that runs past the call is not found.
  const std::string_view name(text + curIdx, nameEnd - curIdx);
  const FilterClassName* entry = FindFilterClass(name);
  if (entry == nullptr) {
    VEKT_TRACE(LibHbaseApi, Err, "Invalid filter name '%s'", TraceBytes(name));
    return nullptr;
  }
  std::unique_ptr<LeafFilter> filter = createFilter(entry->id);
  if (filter == nullptr) return nullptr;

  filter->filterLen_ = static_cast<uint32_t>(close - curIdx + 1);
  VEKT_TRACE(LibHbaseApi, Debug, "cur %d %d %d", curIdx, curIdx + name.size(),
             curIdx + filter->filterLen_);
  const int err =
      getFilterArguments(text, len, &filter->args_, static_cast<uint32_t>(curIdx + name.size()),
                         static_cast<uint32_t>(close + 1));
  if (err != 0) {
    VEKT_TRACE(LibHbaseApi, Err, "Error extracting filter : %s(%d)", STRERROR(err), err);
    return nullptr;
  }
  return filter;
}

}  // namespace vekt::fs
