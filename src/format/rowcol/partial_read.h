#pragma once

#include "base/string_ref.h"
#include "proto/dbserver.pb.h"

namespace vekt::fs {

// What a read asks of one column family.
struct FamilyConstraint {
  int familyId = 0;
  int64_t minTimestamp = 0;
  int64_t reqMinTimestamp = 0;
  int64_t maxTimestamp = 0;
  int64_t ttl = 0;
  int32_t minVersions = 0;
  int32_t maxVersions = 0;
  int32_t schemaMaxVersions = 0;
  int nFields = 0;
  const char** fields = nullptr;
  size_t* fieldLens = nullptr;
  int32_t* fieldPathIdx = nullptr;
  bool* fieldForSI = nullptr;
  bool isFamilyProjected = false;
  bool hasFamilyPerm = false;
};

// The slice of a large document that was read for one projected field.
struct PartialReadInfo {
  const char* buf = nullptr;
  uint32_t readOffset = 0;
  uint32_t readLen = 0;
  RowIndexEntry startRIE;
  StringRef startKey;
  StringRef endKey;
  RowIndexHeader rowIdxHdr;
  bool skipRead = false;  // The slice is the one last read.
  bool mergeNext = false;
};

}  // namespace vekt::fs
