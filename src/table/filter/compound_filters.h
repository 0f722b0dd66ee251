// The filters that the operators of an expression make: a FilterList for each run of AND or of OR,
// a SkipFilter for SKIP and a WhileFilter for WHILE. Each owns its children. Building its envelope
// takes over its children's, which they then no longer hold: after the root is built only the
// root holds one, and a child asked again builds its own anew.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "table/filter/filter.h"

namespace vekt::fs {

// The deepest tree of compound filters that is built, and the deepest the parser lets parentheses
// open. The server refuses deeper trees, and every level costs a frame of the recursive build and
// destruction.
inline constexpr uint32_t kMaxFilterDepth = 100;

// How many levels a compound over these children would have.
uint32_t DepthOver(const std::vector<std::unique_ptr<VektCFilter>>& children);

class FilterList final : public VektCFilter {
 public:
  enum : uint32_t { kMustPassAll = 1, kMustPassOne = 2 };

  // Any `opType` but kMustPassAll is sent as MUST_PASS_ONE.
  FilterList(uint32_t opType, std::vector<std::unique_ptr<VektCFilter>> children);

  FilterMsg* getFilterMsg() override;

  uint32_t getOpType() const { return opType_; }
  const std::vector<std::unique_ptr<VektCFilter>>& children() const { return filtList_; }

 private:
  const uint32_t opType_;
  const std::vector<std::unique_ptr<VektCFilter>> filtList_;
};

class SkipFilter final : public VektCFilter {
 public:
  explicit SkipFilter(std::unique_ptr<VektCFilter> filter);

  FilterMsg* getFilterMsg() override;

  VektCFilter& getFilter() const { return *skipsFilter_; }

 private:
  const std::unique_ptr<VektCFilter> skipsFilter_;
};

class WhileFilter final : public VektCFilter {
 public:
  explicit WhileFilter(std::unique_ptr<VektCFilter> filter);

  FilterMsg* getFilterMsg() override;

  VektCFilter& getFilter() const { return *whilesFilter_; }

 private:
  const std::unique_ptr<VektCFilter> whilesFilter_;
};

}  // namespace vekt::fs
