#include "table/request/scan.h"

#include "table/filter/filter_serializer.h"

namespace vekt::fs {

// Out of line: the filter's holder needs the filter's whole type.
VektCScan::VektCScan() { rowConstraint_.setNumVersions(1); }

VektCScan::~VektCScan() = default;

void VektCScan::setFilter(std::unique_ptr<FilterSerializer> filter) {
  filtSer_ = std::move(filter);
}

FilterMsg* VektCScan::getFilterMsg() { return filtSer_ ? filtSer_->getFilterMsg() : nullptr; }

void VektCScan::releaseFilterMsg(FilterMsg* msg) {
  if (msg != nullptr && filtSer_) filtSer_->releaseFilterMsg();
}

}  // namespace vekt::fs
