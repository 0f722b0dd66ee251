// The object behind a column descriptor: one family's name and the schema attributes set on it.
// Made, changed and destroyed on the caller's thread; the administration calls only read it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/table/runtime/handle.h"
#include "proto/dbserver.pb.h"

namespace vekt::db {

class VektDBColDescHandle final : public VektDBHandle {
 public:
  explicit VektDBColDescHandle(std::string_view name)
      : VektDBHandle(COLDESC),
        familyName(name),
        schFamily(std::make_unique<fs::ColumnFamilyAttr>()) {}

  // Read as a C string: a NUL in it ends the name.
  const std::string familyName;
  // Has a family schema once an attribute is set, with only the attributes that were.
  const std::unique_ptr<fs::ColumnFamilyAttr> schFamily;
};

}  // namespace vekt::db
