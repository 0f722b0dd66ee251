/*
 * Builds the messages of filters that wrap other filters. Each build asks the children for their
 * envelopes, moves these into its own message and serializes that, so a nested tree is built from
 * the leaves up. A child that yields no envelope makes its parent return null, and so on up to the
 * root.
 */
#include "table/filter/compound_filters.h"

#include <algorithm>

#include "proto/dbfilters.pb.h"
#include "table/filter/filter_ids.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Moves the child's envelope into `into` and releases what is left of the child's. False, after a
// trace, when the child has none to give.
bool TakeChildMessage(VektCFilter& child, FilterMsg* into) {
  FilterMsg* message = child.getFilterMsg();
  if (message == nullptr) {
    VEKT_TRACE(LibHbaseApi, Err, "ERROR:Could not retrieve the inner filter message");
    return false;
  }
  *into = std::move(*message);
  // Only after the move: the envelope belongs to the child, and `message` must not be used past
  // this point.
  child.releaseFilterMsg();
  return true;
}

}  // namespace

// Children of depth 1 and 3 give 4; an empty list gives 1. No child may be null.
uint32_t DepthOver(const std::vector<std::unique_ptr<VektCFilter>>& children) {
  uint32_t deepest = 0;
  for (const auto& child : children) deepest = std::max(deepest, child->depth());
  return deepest + 1;
}

// The base is initialized before the members, so the depth is read while `children` still holds
// the filters.
FilterList::FilterList(uint32_t opType, std::vector<std::unique_ptr<VektCFilter>> children)
    : VektCFilter("FilterList", kFilterListId, DepthOver(children)),
      opType_(opType),
      filtList_(std::move(children)) {}

FilterMsg* FilterList::getFilterMsg() {
  // Must come first: an earlier build has already taken the children's envelopes.
  if (FilterMsg* kept = keptFilterMsg()) return kept;
  FilterListProto message;
  // Any value other than kMustPassAll is sent as MUST_PASS_ONE.
  message.set_operator_(opType_ == kMustPassAll ? FilterListProto::MUST_PASS_ALL
                                                : FilterListProto::MUST_PASS_ONE);
  VEKT_TRACE(LibHbaseApi, Debug, "FilterList: %d filters", filtList_.size());
  for (const auto& child : filtList_) {
    if (!TakeChildMessage(*child, message.add_filters())) return nullptr;
  }
  return serializeProtoBuf(message);
}

// `filter` must not be null: its depth is read here, before the move.
SkipFilter::SkipFilter(std::unique_ptr<VektCFilter> filter)
    : VektCFilter("SkipFilter", kSkipFilterId, filter->depth() + 1),
      skipsFilter_(std::move(filter)) {}

FilterMsg* SkipFilter::getFilterMsg() {
  if (FilterMsg* kept = keptFilterMsg()) return kept;
  SkipFilterProto message;
  if (!TakeChildMessage(*skipsFilter_, message.mutable_filter())) return nullptr;
  return serializeProtoBuf(message);
}

WhileFilter::WhileFilter(std::unique_ptr<VektCFilter> filter)
    : VektCFilter("WhileMatchFilter", kWhileMatchFilterId, filter->depth() + 1),
      whilesFilter_(std::move(filter)) {}

FilterMsg* WhileFilter::getFilterMsg() {
  if (FilterMsg* kept = keptFilterMsg()) return kept;
  WhileMatchFilterProto message;
  if (!TakeChildMessage(*whilesFilter_, message.mutable_filter())) return nullptr;
  return serializeProtoBuf(message);
}

}  // namespace vekt::fs
