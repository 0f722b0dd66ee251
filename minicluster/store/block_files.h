// File data beside the store: a file for each object that has blocks, in which every 8 KiB block
// has two slots. The block's record in the store names the slot that holds it, so a write fills
// the other one and takes effect when the transaction that records it commits: until then, and
// after a crash that comes first, readers find the old block whole. Nothing here is transactional;
// the records are.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/unique_fd.h"

namespace vekt::fs::minicluster {

// Thread-safe; all processes of a cluster share the directory.
class BlockFiles {
 public:
  static constexpr uint64_t kSlotSize = 8192;

  explicit BlockFiles(const std::string& storeDirectory);

  // One object's file, open. `create` makes a missing one; otherwise a missing one stays closed.
  class Object {
   public:
    Object(const BlockFiles& files, uint32_t cid, uint32_t cinum, bool create);

    bool is_open() const { return fd_.get() >= 0; }
    // Excludes every other writer of the blocks [first, end), in any process, until this object
    // is gone. Readers are not excluded: they check what they read against its record.
    void LockForWriting(uint64_t first, uint64_t end);
    // Excludes every writer of the blocks [first, end) until this object is gone; a length of 0
    // reaches to the end.
    void LockForReading(uint64_t first = 0, uint64_t end = 0);
    // Both return whether all of it was moved. `bytes` go to consecutive slots of one copy.
    [[nodiscard]] bool Write(uint64_t block, int copy, std::span<const iovec> bytes);
    [[nodiscard]] bool Read(uint64_t block, int copy, char* out, size_t length) const;

   private:
    UniqueFd fd_;
  };

  // Copies every file of container `from` to container `to`, whose files it replaces.
  void CopyContainer(uint32_t from, uint32_t to) const;
  void RemoveObject(uint32_t cid, uint32_t cinum) const;
  void RemoveContainer(uint32_t cid) const;

 private:
  std::string ContainerPath(uint32_t cid) const;
  std::string ObjectPath(uint32_t cid, uint32_t cinum) const;
  // Gives an object that has no file yet one from the pool, if there is one.
  bool TakeFromPool(const std::string& path) const;
  // Puts a file in the pool, or removes it.
  void Discard(const std::string& path) const;

  std::string directory_;
  std::string pool_;
};

}  // namespace vekt::fs::minicluster
