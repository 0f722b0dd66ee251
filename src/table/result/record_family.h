// A family of a get reply's row kept as the public records of its cells, which point into the
// reply; whoever holds the result keeps the reply alive. The records live in the family's own
// allocation, each written whole but for its row and family name, which are filled in as the
// records are handed out. The first call for all of a row's cells hands these records out
// themselves; every later one gets copies. Readers that want key-value objects get them made from
// the records on first use, and from then on the family reads through them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "table/request/column_family.h"
#include "table/result/result_block.h"
#include "vekt/table_cell.h"

namespace vekt::fs {

class VektCRecordFamily final : public VektColumnFamily {
 public:
  // An empty family with room for `capacity` cells, made in `block` while it has room.
  static std::unique_ptr<VektCRecordFamily> Make(uint32_t capacity, ResultBlock* block = nullptr);
  // Its memory is one piece with the records, made by Make.
  static void operator delete(void* family) noexcept { ResultBlock::Free(family); }
  ~VektCRecordFamily() override;

  // A cell's record as the family keeps it: its bytes borrowed, no row or family name yet, and its
  // delete marks in its reserved flags (cleared in every record handed out), the delete mark in
  // the low half and the exact one in the high.
  static constexpr int64_t kDeleteMark = 1;
  static constexpr int64_t kExactMark = int64_t{1} << 32;
  static hb_cell_t Record(const uint8_t* qualifier, size_t qualLen, const uint8_t* value,
                          size_t valLen, int64_t ts, int64_t marks) {
    return {
        .row = nullptr,
        .row_len = 0,
        .family = nullptr,
        .family_len = 0,
        // The record's pointers are not const in the public type; callers only read them.
        .qualifier = const_cast<byte_t*>(qualifier),
        .qualifier_len = qualLen,
        .value = const_cast<byte_t*>(value),
        .value_len = valLen,
        .ts = ts,
        .flags_ = marks,
        .private_ = nullptr,
    };
  }
  static uint32_t DeleteMark(const hb_cell_t& record) {
    return static_cast<uint32_t>(record.flags_);
  }
  static uint32_t ExactMark(const hb_cell_t& record) {
    return static_cast<uint32_t>(static_cast<uint64_t>(record.flags_) >> 32);
  }

  // Writes a new family's records in order, however many there turn out to be: its room starts
  // at the capacity given and doubles as it fills, and a family taken with much more room than
  // records is moved to one of its size. Kept apart from the family so that the place of the next
  // record stays in a register.
  class Builder {
   public:
    // The families are made in `block` while it has room.
    explicit Builder(uint32_t capacity, ResultBlock* block = nullptr)
        : capacity_(std::max<uint32_t>(capacity, 1)), block_(block) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    void add(const hb_cell_t& record) {
      if (next_ == end_) [[unlikely]]
        Grow();
      new (next_++) hb_cell_t(record);
    }
    // The record added last, or null for none.
    hb_cell_t* last() { return family_ && next_ != family_->records() ? next_ - 1 : nullptr; }
    // Forgets the records added so far.
    void clear() {
      if (family_) next_ = family_->records();
    }
    // Keeps only the records for which `keep` holds, in their order.
    template <typename Keep>
    void keepOnly(Keep keep) {
      if (!family_) return;
      hb_cell_t* kept = family_->records();
      for (hb_cell_t* record = kept; record != next_; ++record) {
        if (keep(*record)) *kept++ = *record;
      }
      next_ = kept;
    }
    // The family of the records added, `marked` if a delete mark is among them; the builder then
    // starts a new family.
    std::unique_ptr<VektCRecordFamily> take(bool marked);

   private:
    [[gnu::noinline]] void Grow();

    uint32_t capacity_;  // Of the next family made.
    ResultBlock* const block_;
    std::unique_ptr<VektCRecordFamily> family_;
    hb_cell_t* next_ = nullptr;
    hb_cell_t* end_ = nullptr;
  };

  uint32_t getCellCount() const override { return count_; }
  [[nodiscard]] int getCellAt(uint32_t pos, VektCCell* cell) const override;
  [[nodiscard]] int getCell(const uint8_t* qual, size_t qualLen, VektCCell* cell) const override;
  [[nodiscard]] int getRecordAt(uint32_t pos, hb_cell_t* out) const override;
  [[nodiscard]] int getRecords(const uint8_t* row, size_t rowLen, uint32_t count, hb_cell_t* out,
                               uint32_t* written) const override;
  hb_cell_t* lendRecords(const uint8_t* row, size_t rowLen) override;
  // Makes the key-value objects of all cells on the first call; they borrow the same bytes.
  VektCKeyValue* keyValueAt(uint32_t pos) override;

 private:
  explicit VektCRecordFamily(uint32_t capacity) : capacity_(capacity) {}

  // The records follow the family in its block.
  hb_cell_t* records() { return reinterpret_cast<hb_cell_t*>(this + 1); }
  const hb_cell_t* records() const { return reinterpret_cast<const hb_cell_t*>(this + 1); }
  // The key-value family, once made, with this family's current name and id.
  const VektCColumnFamily* keyValues() const;
  void Fill(const hb_cell_t& record, VektCCell* cell) const;

  const uint32_t capacity_;
  uint32_t count_ = 0;
  // Whether a cell is a delete marker: the records then keep their marks and are not lent.
  bool marked_ = false;
  bool lent_ = false;
  mutable std::unique_ptr<VektCColumnFamily> keyValues_;
};

}  // namespace vekt::fs
