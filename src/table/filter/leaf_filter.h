// The filters that a call of the expression makes, such as PageFilter(10). They differ only in a
// row of the class table (filter_classes.cc): how many arguments the class takes, and how it turns
// them into its message. One driver, LeafFilter, runs every row.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "table/filter/filter.h"

namespace vekt::fs {

class LeafFilter;

// The rule for the number of arguments, and the words its refusal is traced with.
struct ArgumentCount {
  enum Rule : uint8_t {
    kAny,
    kExactly,
    kAtMost,
    kAtLeast,
    kNonZeroEven,  // pairs
    kFourOrSix,    // its refusal is printed on standard output, not traced
  };
  // The three forms of the refusal, "[ERROR: |Error: ]Filter '%s' num args %d invalid, ...".
  enum Words : uint8_t { kPlain, kUpperError, kMixedError };

  Rule rule = kAny;
  uint8_t count = 0;
  Words words = kPlain;
};

struct LeafClass {
  std::string_view name;
  uint32_t id;
  ArgumentCount count;
  // Converts the arguments, whose number has passed the count, into the class message and hands
  // it to serializeProtoBuf. Null after tracing the first refusal.
  FilterMsg* (*build)(LeafFilter& filter);
};

// The class that a call of this id makes, or null for an id that names no such class.
const LeafClass* FindLeafClass(uint32_t id);

class LeafFilter final : public VektCFilter {
 public:
  explicit LeafFilter(const LeafClass& leafClass)
      : VektCFilter(leafClass.name, leafClass.id, 0), class_(leafClass) {}

  FilterMsg* getFilterMsg() override;

  using VektCFilter::serializeProtoBuf;

 private:
  const LeafClass& class_;
};

// A new filter of the class with this id, with no arguments yet; null for an id that no call
// makes (lists, wrappers, comparators, unknown ids).
std::unique_ptr<LeafFilter> createFilter(uint32_t id);

}  // namespace vekt::fs
