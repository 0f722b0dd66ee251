// The operation layer's view of the C request objects. The layer that queues and sends table
// mutations reads cells, families and rows only through these interfaces, so that the C objects
// here and other faces can stand behind them. Only what the request objects need so far is
// declared; the operation layer adds its own calls when it is built.
#pragma once

#include <string>

namespace vekt::fs {

// One cell of a mutation: a value or a delete marker in one column.
class ApiCommonKeyValue {
 public:
  virtual ~ApiCommonKeyValue() = default;
  // Replaces the value with a copy of `newValue`. Only cells that own their bytes take it.
  virtual void updateValue(const std::string& newValue) = 0;
};

}  // namespace vekt::fs
