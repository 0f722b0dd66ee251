// One filter of a compiled filter expression. A call such as PageFilter(10) becomes a leaf
// (leaf_filter.h); AND, OR, SKIP and WHILE become the compound filters of compound_filters.h, which
// own their children, so the root owns the tree. A tree is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace vekt::fs {

class FilterMsg;

class VektCFilter {
 public:
  VektCFilter(const VektCFilter&) = delete;
  VektCFilter& operator=(const VektCFilter&) = delete;
  virtual ~VektCFilter();

  // The filter's envelope: built on the first call, then the same object until it is released.
  // Null, after a trace, when the filter or one below it refuses its arguments; the next call
  // then checks them again. The filter owns the envelope.
  virtual FilterMsg* getFilterMsg() = 0;

  // Drops the kept envelope, if any; the next getFilterMsg builds a new one.
  void releaseFilterMsg();
  bool hasFilterMsg() const { return retFilterMsg_ != nullptr; }

  std::string_view filterName() const { return filterName_; }
  uint32_t hashCode() const { return hashCode_; }
  // Of a call: its length in the text, from its name through its closing parenthesis.
  uint32_t filterLen() const { return filterLen_; }
  // Of a call: its arguments, unquoted.
  const std::vector<std::string>& arguments() const { return args_; }
  // How many compound filters stand on the longest path down from here, this one included.
  uint32_t depth() const { return depth_; }

  // Writes the filter's name, its number of arguments and its length to standard output.
  void print() const;

  // The call that begins at `curIdx` of `text`, or null after a trace. Nothing at or past `len` is
  // read.
  static std::unique_ptr<VektCFilter> extractFilter(const char* text, size_t len, uint32_t curIdx);

 protected:
  VektCFilter(std::string_view name, uint32_t id, uint32_t depth);

  // Keeps `message`, wrapped with the class id, as the envelope and returns it. Null, after a
  // trace, for a message too large to serialize.
  FilterMsg* serializeProtoBuf(const google::protobuf::MessageLite& message);
  FilterMsg* keptFilterMsg() const { return retFilterMsg_.get(); }

  std::vector<std::string> args_;

 private:
  std::unique_ptr<FilterMsg> retFilterMsg_;
  std::string_view filterName_;
  uint32_t filterLen_ = 0;
  const uint32_t hashCode_;
  const uint32_t depth_;
};

}  // namespace vekt::fs
