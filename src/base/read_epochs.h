// When an object that readers reach without a lock may be freed. A reader marks the span in which
// it may hold such objects with a Section; a writer that has unlinked one tags it with Retire()
// and frees it once OldestReading() is above that tag. Readers pay two plain stores, on entering
// and on leaving, and never wait: OldestReading() makes every running thread of the process pass
// a processor barrier first (where the kernel cannot, readers make their entering store
// sequentially consistent). Writers never wait either: an object that some reader may still hold
// is simply freed later, by a later retirement.
//
// Each thread that reads has one slot of its own, a cache line that only it writes, holding the
// epoch it saw as it entered its outermost Section (0 while it is in none). Slots outlive their
// threads and go to the next thread that reads, so their number is the most threads that ever
// read at once. The epoch is process-wide; objects of every owner share it.
//
// Any thread may enter Sections (nested, too) and retire. A Section ends on the thread that began
// it. Hold one for a lookup or a copy: a long one delays every owner's frees, though it blocks
// nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace vekt::fs {

class ReadEpochs {
 public:
  struct Slot;

  // The span in which the calling thread may hold retired objects. Enter it before loading the
  // pointer that leads to them.
  class Section {
   public:
    Section();
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    Slot* slot_;  // This thread's, or one borrowed for the outermost Section after its end.
    bool borrowed_ = false;
    bool outer_ = false;  // The thread's outermost, which marks the slot.
  };

  // Called after the object is unlinked, so that no reader entering from now on can reach it:
  // the tag to free it by. Advances the epoch.
  static uint64_t Retire();

  // Every object whose tag is below this may be freed: no reader can hold it any more. Above
  // every tag when no thread is inside a Section.
  static uint64_t OldestReading();
};

}  // namespace vekt::fs
