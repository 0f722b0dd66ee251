/*
 * Turns the times of a row header into small differences and back. Both directions are the same
 * subtraction, since base − (base − time) is the time again. The root times count from the base
 * row time, so the way back restores that one first.
 */
#include "format/spill/row_meta_info.h"

#include "proto/dbserver.pb.h"
#include "trace/trace.h"

namespace vekt::fs {

namespace {

bool SameTime(const RowTime& a, const RowTime& b) {
  return a.time() == b.time() && a.uniq() == b.uniq();
}

// Sets `relative` to base − `time`, leaving out what equals the base. False when all of it does.
bool RelativeTime(const RowTime& base, const RowTime& time, RowTime* relative) {
  if (SameTime(base, time)) return false;
  // With a base of 1000, a time of 990 is stored as 10, and AbsoluteTime gets 1000 − 10 = 990.
  if (time.time() != base.time()) relative->set_time(base.time() - time.time());
  if (time.uniq() != base.uniq()) relative->set_uniq(base.uniq() - time.uniq());
  return true;
}

void AbsoluteTime(const RowTime& base, RowTime* time) {
  time->set_time(base.time() - time->time());
  time->set_uniq(base.uniq() - time->uniq());
}

}  // namespace

void ToRelativeRowTimes(const RowIndexHeader& header, uint64_t baseTime, RowIndexHeader* relative) {
  const RowTime& base = header.baserowtime();
  const RowIndexNodeInfo& root = header.rootinfo();
  RowTime* relativeBase = relative->mutable_baserowtime();
  relativeBase->set_time(baseTime - base.time());
  // The base's uniq is stored as it is, not as a difference, and only when it is not 0.
  if (base.uniq() != 0) relativeBase->set_uniq(base.uniq());
  VEKT_TRACE(DB, Debug, "ByteSize of baserowtime(): %d", relativeBase->ByteSizeLong());

  // When all three equal the base, the root info is not even created, which saves its bytes.
  if (SameTime(root.createtime(), base) && SameTime(root.updatetime(), base) &&
      SameTime(root.deletetime(), base)) {
    return;
  }
  RowIndexNodeInfo* relativeRoot = relative->mutable_rootinfo();
  RowTime scratch;
  if (RelativeTime(base, root.createtime(), &scratch)) {
    *relativeRoot->mutable_createtime() = scratch;
    VEKT_TRACE(DB, Debug, "ByteSize of create time(): %d", scratch.ByteSizeLong());
  }
  // RelativeTime sets only the fields that differ, so a value left from the time before would
  // otherwise be stored with this one.
  scratch.Clear();
  if (RelativeTime(base, root.updatetime(), &scratch)) {
    *relativeRoot->mutable_updatetime() = scratch;
    VEKT_TRACE(DB, Debug, "ByteSize of update time(): %d", scratch.ByteSizeLong());
  }
  scratch.Clear();
  if (RelativeTime(base, root.deletetime(), &scratch)) {
    *relativeRoot->mutable_deletetime() = scratch;
    VEKT_TRACE(DB, Debug, "ByteSize of delete time(): %d", scratch.ByteSizeLong());
  }
  VEKT_TRACE(DB, Debug, "ByteSize of RowIndexNodeInfo %d", relativeRoot->ByteSizeLong());
}

void ToAbsoluteRowTimes(uint64_t baseTime, RowIndexHeader* header) {
  RowTime* base = header->mutable_baserowtime();
  // Needs the same base time that ToRelativeRowTimes was given.
  base->set_time(baseTime - base->time());
  base->set_uniq(base->uniq());
  RowIndexNodeInfo* root = header->mutable_rootinfo();
  // A time that was left out reads as 0 and so becomes the base row time itself.
  AbsoluteTime(*base, root->mutable_createtime());
  AbsoluteTime(*base, root->mutable_updatetime());
  AbsoluteTime(*base, root->mutable_deletetime());
}

}  // namespace vekt::fs
