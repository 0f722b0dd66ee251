// Compiles a filter expression, such as
//
//   PrefixFilter('row7') AND (KeyOnlyFilter() OR PageFilter(10))
//
// into a tree of filters and hands out the root's envelope, which a get or scan request carries.
// SKIP and WHILE wrap the filter, group or wrapped filter that follows and bind tightest; AND binds
// tighter than OR; each run of one of them at one level is one list. Keywords are upper case and
// stand between blanks or parentheses; a parenthesis left open is closed at the end; of filters
// written side by side only the last counts.
//
// A serializer belongs to one request and is used by one thread at a time; parses of different
// serializers may run at once.
#pragma once

#include <cstdint>
#include <memory>

#include "table/filter/filter.h"

namespace vekt::fs {

class FilterSerializer {
 public:
  // The text is borrowed: it must stay valid and unchanged while the serializer lives. It needs
  // no terminator; nothing at or past `len` is read.
  FilterSerializer(const char* text, uint32_t len) : parseArray_(text), parseArrayLen_(len) {}
  FilterSerializer(const FilterSerializer&) = delete;
  FilterSerializer& operator=(const FilterSerializer&) = delete;
  ~FilterSerializer();

  // Compiles the text, once, and returns the root's envelope, which the serializer owns. Null,
  // after a trace, for a text that does not compile or a filter that refuses its arguments; a text
  // with no filter at all is null with no trace.
  FilterMsg* parseFilter();

  // The root's envelope, built again if it was released; null when no parse chose a root or the
  // root refuses its arguments.
  FilterMsg* getFilterMsg();
  // Drops the root's envelope; the tree stays.
  void releaseFilterMsg();

  // The tree, null until a parse has chosen its root.
  const VektCFilter* topFilter() const { return topFilter_.get(); }

 private:
  const char* const parseArray_;
  const uint32_t parseArrayLen_;
  std::unique_ptr<VektCFilter> topFilter_;
};

}  // namespace vekt::fs
