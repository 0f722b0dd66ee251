// Which operation a changed node of a JSON row stands for, from its create, update and delete
// times, and when it happened: always at its update time. A change record is an insert when its
// root is set, else an update, and each entry of its mutations carries its own operation.
#pragma once

#include <cstdint>

#include "stream/cdc/record_format.h"

namespace vekt::fs {

class DocKeyValue;
struct TimeAndUniq;

struct ChangeOpDecision {
  ChangeOp op = COP_NULL;
  int64_t opTime = 0;
};

// What the record knows of its change row: the row's time, and whether the change is part of a
// table's initial copy, where whatever is created is set.
struct ChangeRowTimes {
  uint64_t rowTs = 0;
  bool initialCopy = false;
};

// A node without any time takes the row's time for all three, so that it reads as set; its
// operation time stays 0.
ChangeOpDecision DecideChangeOp(const ChangeRowTimes& row, bool isLeaf, const TimeAndUniq& ct,
                                const TimeAndUniq& ut, const TimeAndUniq& dt);

// An entry of a document: a leaf unless its value is a map or an array.
ChangeOpDecision DecideChangeOp(const ChangeRowTimes& row, const DocKeyValue& entry);

}  // namespace vekt::fs
