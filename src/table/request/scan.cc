#include "table/request/scan.h"

#include "table/filter/filter_serializer.h"

namespace vekt::fs {

VektCScan::~VektCScan() = default;

void VektCScan::setFilter(std::unique_ptr<FilterSerializer> filter) {
  filtSer_ = std::move(filter);
}

}  // namespace vekt::fs
