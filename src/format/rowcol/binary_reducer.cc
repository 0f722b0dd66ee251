/*
 * Merges several encoded versions of one row into a single row, dropping what deletes, version
 * limits and the filter exclude. Reduce opens a cursor on each input, gathers the row deletes of
 * all of them, and only then goes through the columns. For each column it gathers the column
 * deletes from every input before it looks at a value, since a delete in one input can hide a
 * value in another. Cursors only move forward, so inputs need their columns in ascending order and
 * their versions newest first.
 */
#include "format/rowcol/binary_reducer.h"

#include <array>
#include <memory>
#include <span>

#include "base/clock.h"
#include "format/rowcol/parser.h"
#include "format/rowcol/reduce_emitter.h"

namespace vekt::fs {

// One call of Reduce: a cursor on each input, all moved column by column.
class BinaryRowColReducerV2::Merge {
 public:
  Merge(const BinaryRowColReducerV2& reducer, int nBufs)
      : reducer_(reducer), settings_(reducer.common_) {
    const size_t count = std::max(nBufs, 0);
    // More than eight inputs go to the heap; cursors_ hides the difference from the rest of the
    // class.
    if (count > inline_.size()) heap_ = std::make_unique<Cursor[]>(count);
    cursors_ = {heap_ ? heap_.get() : inline_.data(), count};
  }

  // Reads the row deletes of each input, and returns the base time that the inputs suggest, or 0.
  int64_t Open(const char** buf, const size_t* bufLen, const RowColTime* defTS) {
    int64_t baseTS = 0;
    for (int i = 0; i < std::ssize(cursors_); ++i) {
      RowColTime time(0, kRowColDefaultVersion, 0, -i);
      if (defTS != nullptr && defTS[i].IsInitialized()) {
        time.Init(defTS[i].EntryTS(), defTS[i].CellTS(), defTS[i].MsUniq(), -i);
      }
      Cursor& cursor = cursors_[i];
      cursor.Init(buf[i], bufLen[i], &time);
      Advance(cursor);
      // Row deletes stand before the first column. Once they are taken and any other values
      // skipped, the cursor is on its first column or finished, as Run expects.
      CollectDeletes(cursor, kRowColDeleteAll, &rowDeletes_);
      // The first input with a non-zero time decides; its default entry time goes before the base
      // time found in its bytes.
      if (baseTS == 0) baseTS = time.EntryTS() > 0 ? time.EntryTS() : cursor.baseTS;
      SkipValues(cursor);
    }
    return baseTS;
  }

  int Run(ReduceEmitterV2* out) {
    if (settings_.keepDeletes) Fold(rowDeletes_, nullptr, out->rowDeletes());
    // The requested names must ascend: OpenColumn moves past smaller columns, so a name that is
    // out of order would no longer be found.
    for (int i = 0; i < settings_.nField && !failed_; ++i) {
      ReduceColumn({settings_.field[i], settings_.fieldLen[i]}, out);
    }
    // Without a list, each round takes the smallest column that any cursor stands on. Inputs with
    // columns a, c and b, c give a, b, c, with both c merged. ReduceColumn moves those cursors off
    // the column, so the loop ends.
    while (settings_.nField <= 0 && !failed_) {
      const Cursor* first = nullptr;
      for (const Cursor& cursor : cursors_) {
        if (OnField(cursor) && (first == nullptr || cursor.field < first->field)) first = &cursor;
      }
      if (first == nullptr) break;
      // The name is passed by value, because this cursor's field changes while the column is being
      // reduced.
      ReduceColumn(first->field, out);
    }
    if (failed_) return -1;
    out->EndRow();
    return 0;
  }

 private:
  using Cursor = RowColParseCtx;
  using Deletes = RowColDeleteList;

  static bool OnField(const Cursor& cursor) { return cursor.state == Cursor::kFoundField; }
  static bool OnValue(const Cursor& cursor) { return cursor.state == Cursor::kFoundValue; }

  // A malformed input ends there, and fails the merge.
  void Advance(Cursor& cursor) {
    do {
      // On success, `continue` goes to the loop condition, so base time records are passed over.
      // On failure the finished state ends the loop.
      if (RowColParseNext(&cursor) == 0) continue;
      cursor.state = Cursor::kFinished;
      failed_ = true;
    } while (cursor.state == Cursor::kFoundBaseTS);
  }

  void SkipValues(Cursor& cursor) {
    while (OnValue(cursor)) Advance(cursor);
  }

  void UpdateMaxEntryTm(const RowColTime& time) const {
    if (reducer_.maxEntryTm_ == nullptr) return;
    // A value without an entry time is ranked by its cell time, with uniquifier 0.
    const RowColEntryTime seen = time.HasEntryTS() ? RowColEntryTime{time.EntryTS(), time.MsUniq()}
                                                   : RowColEntryTime{time.CellTS(), 0};
    *reducer_.maxEntryTm_ = std::max(*reducer_.maxEntryTm_, seen);
  }

  void CollectDeletes(Cursor& cursor, RowColValType type, Deletes* list) {
    const bool isAll = type == kRowColDeleteAll;
    for (; OnValue(cursor) && cursor.value.type == type; Advance(cursor)) {
      // An exact delete at or above the upper bound is passed without being listed or raising the
      // maximum entry time. A delete of everything is kept whatever its cell time.
      if (!isAll && cursor.rctime.CellTS() >= reducer_.maxCellTS_) continue;
      UpdateMaxEntryTm(cursor.rctime);
      list->Add(cursor.rctime, isAll ? Deletes::DeleteTypeAll : Deletes::DeleteTypeExact);
    }
  }

  void Fold(const Deletes& list, const Deletes* exclude, Deletes* folded) const {
    list.Fold(exclude, settings_.minCellTS, settings_.minDelEntryTS, reducer_.compressTime_,
              folded);
  }

  void OpenColumn(StringRef name) {
    columnDeletes_.Clear();
    for (Cursor& cursor : cursors_) {
      // Skips whole columns that were not asked for, deletes included.
      while (OnField(cursor) && cursor.field < name) {
        Advance(cursor);
        SkipValues(cursor);
      }
      // A cursor without this column stays on its next field. It is then not on a value, so
      // NextValue leaves it alone.
      if (!OnField(cursor) || cursor.field != name) continue;
      Advance(cursor);
      // The order matters: each call takes one unbroken run of its type, and the values start
      // where the second run ends.
      CollectDeletes(cursor, kRowColDeleteAll, &columnDeletes_);
      CollectDeletes(cursor, kRowColDeleteExact, &columnDeletes_);
    }
  }

  void ReduceColumn(StringRef name, ReduceEmitterV2* out) {
    OpenColumn(name);
    out->AddField(name);
    if (settings_.keepDeletes) {
      // The row deletes are given as the exclusion list, as Run has already put them out for the
      // whole row.
      Fold(columnDeletes_, &rowDeletes_, &folded_);
      for (const auto& time : folded_.DelList(Deletes::DeleteTypeAll))
        out->AddValue(kRowColDeleteAll, time);
      for (const auto& time : folded_.DelList(Deletes::DeleteTypeExact))
        out->AddValue(kRowColDeleteExact, time);
    }
    int counted = 0;
    while (Cursor* newest = NextValue()) {
      // Filtered cells do not use up the version limit, because the filter is asked before the
      // count goes up.
      if (!IsFilteredOut(*newest) && Counts(newest->rctime.CellTS(), counted)) {
        ++counted;
        // A version that is too old for the request still counts. With maxNumValues_ 2,
        // reqMinCellTS 25 and versions 30, 20 and 10, only 30 is written: 20 takes the second
        // place and 10 is over the limit.
        if (newest->rctime.CellTS() >= settings_.reqMinCellTS) {
          out->AddValue(newest->value.type, newest->rctime, newest->value.Payload());
        }
      }
      // Moves on only now, since the value written above is read through this cursor.
      Advance(*newest);
    }
    out->EndField();
  }

  bool StandsOnLiveValue(const Cursor& cursor) const {
    if (cursor.value.IsDelete() || cursor.value.type == kRowColMap) return false;
    // Done before the deletes are matched, so a deleted value also raises the maximum.
    UpdateMaxEntryTm(cursor.rctime);
    return !rowDeletes_.Matches(cursor.rctime) && !columnDeletes_.Matches(cursor.rctime);
  }

  // Between two values of one version.
  static bool Replaces(const Cursor& later, const Cursor& earlier) {
    const int order = later.rctime.CmpEntryTS(earlier.rctime);
    // With equal entry times the greater payload wins; if the payloads are equal too, it makes no
    // difference which cursor is kept.
    return order != 0 ? order > 0 : later.value.Payload() >= earlier.value.Payload();
  }

  // The cursor on the newest version left in the column, or null. Its duplicates are passed.
  Cursor* NextValue() {
    Cursor* newest = nullptr;
    for (Cursor& cursor : cursors_) {
      for (; OnValue(cursor); Advance(cursor)) {
        // `continue` also advances this cursor, so dead values and losing duplicates are passed
        // until it stands on a live candidate or leaves the column.
        if (!StandsOnLiveValue(cursor)) continue;
        const int order = newest == nullptr ? 1 : cursor.rctime.CmpCellTS(newest->rctime);
        if (order == 0 && !Replaces(cursor, *newest)) continue;
        // Moves the loser off the shared version. If A holds 9 and 5, B holds 9 and 7, and B's 9
        // wins, A moves to 5; the next call then returns 7. A cursor whose version is older stays
        // where it is for a later call.
        if (order == 0) Advance(*newest);
        if (order >= 0) newest = &cursor;
        break;
      }
    }
    // After a parse error the column gets no more values, and Run then returns -1.
    return failed_ ? nullptr : newest;
  }

  bool IsFilteredOut(const Cursor& cursor) const {
    if (reducer_.filterKeyValueCB_ == nullptr) return false;
    KeyValue cell{.qualifier_ = cursor.field,
                  .value_ = cursor.value.Bytes(),
                  .version_ = cursor.rctime.CellTS(),
                  .familyId_ = reducer_.familyId_};
    return reducer_.filterKeyValueCB_(reducer_.filterKeyValueArg_, &cell);
  }

  bool Counts(int64_t cellTS, int counted) const {
    // Versions below minCellTS still count until minNumValues_ is reached. With minCellTS 100,
    // minNumValues_ 2 and versions 120, 80 and 60, the first two count and 60 does not. The upper
    // limits apply in either case.
    return cellTS < reducer_.maxCellTS_ && counted < reducer_.maxNumValues_ &&
           (cellTS >= settings_.minCellTS || counted < reducer_.minNumValues_);
  }

  // These refer to the reducer, so a Merge must not outlive it.
  const BinaryRowColReducerV2& reducer_;
  const Settings& settings_;
  // Only those in the current column stand on values. A few inputs need no allocation.
  std::array<Cursor, 8> inline_;
  std::unique_ptr<Cursor[]> heap_;
  std::span<Cursor> cursors_;
  // Kept for the whole row, whereas columnDeletes_ is cleared for each column.
  Deletes rowDeletes_;
  Deletes columnDeletes_;
  Deletes folded_;
  // Once set it stays set, and stops the loops over columns and values.
  bool failed_ = false;
};

// Resets the whole object first, so a filter or a maxEntryTm_ set earlier is lost and has to be
// set after this call.
void BinaryRowColReducerV2::Init(int familyId, int64_t minCellTS, int64_t maxCellTS,
                                 int64_t reqMinCellTS, int64_t minDelEntryTS, int minNumValues,
                                 int maxNumValues, int nField, const char** field, size_t* fieldLen,
                                 bool keepDeletes, bool compressTime) {
  *this = {};
  // Filled by position: minDelEntryTS comes before reqMinCellTS here, the other way round from the
  // parameters.
  common_ = {minCellTS, minDelEntryTS, reqMinCellTS, nField, field, fieldLen, nullptr, keepDeletes};
  familyId_ = familyId;
  maxCellTS_ = maxCellTS;
  minNumValues_ = minNumValues;
  maxNumValues_ = maxNumValues;
  compressTime_ = compressTime;
}

int BinaryRowColReducerV2::Reduce(int nBufs, const char** buf, size_t* bufLen,
                                  const RowColTime* defTS, RowMeta* meta, PrinterCB cb,
                                  void* cbarg) {
  if (meta != nullptr) meta->SetCompressedTimes(compressTime_);
  Merge merge(*this, nBufs);
  int64_t baseTS = merge.Open(buf, bufLen, defTS);
  // Compressed times need a base; when no input suggests one, the current time in milliseconds
  // serves.
  if (compressTime_ && baseTS <= 0) baseTS = CurrentTimeSeconds() * 1000;
  // The writer takes its base time when it is built, which is why the inputs are opened before it.
  ReduceEmitterV2 out(CellWriter(cb, cbarg, baseTS, compressTime_), common_.cellTSRange, meta);
  return merge.Run(&out);
}

}  // namespace vekt::fs
