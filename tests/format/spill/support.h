#pragma once

#include <map>
#include <string>

#include "format/spill/spill.h"

namespace vekt::fs::test {

// A table as a spill sees it: the families it knows, and whether the caller compresses.
class Schema : public TableSchemaBase {
 public:
  const SpillFamilySchema* FindFamily(int32_t famId) const override {
    const auto it = families.find(famId);
    return it == families.end() ? nullptr : &it->second;
  }
  bool ClientCompression() const override { return clientCompression; }

  std::map<int32_t, SpillFamilySchema> families;
  bool clientCompression = false;
};

inline std::string Bytes(StringRef bytes) { return std::string(bytes.view()); }

}  // namespace vekt::fs::test
