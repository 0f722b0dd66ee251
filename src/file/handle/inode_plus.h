// One open of a file.
#pragma once

#include <cstdint>
#include <optional>

#include "file/handle/page_reader.h"
#include "file/handle/read_ahead_window.h"
#include "file/handle/stream_core.h"
#include "file/writeback/sync_options.h"
#include "vekt/export.h"

namespace vekt::fs {

// An opener constructs it and calls createRACache(getCacheSize()). Then any number of threads may
// use it, and every call may block. It always works through the client that opened the file.
//
// A transfer returns a byte count, or -1 with errno: EBADF once the stream is closed or its inode
// invalid, EINVAL for a range that no file has. Whether the stream's type allows it is the caller's
// to check.
class VEKT_EXPORT InodePlus final : public StreamCore, public PageReader, public ReadAheadWindow {
 public:
  // `data` is the client that `inode` belongs to.
  InodePlus(DataPath& data, InodeRef inode, const StreamOptions& options = {});
  // Closes without a flush, if the owner has not closed.
  ~InodePlus();

  // Chooses the read sizes from the stream's type and the file's size, and returns how many pages
  // they need.
  int getCacheSize();
  // Gives a readable stream its page cache. 0, or -1 if so few pages cannot hold one fill.
  [[nodiscard]] int createRACache(int numPages);

  // Reads through the page cache, as the stream's opener, with read-ahead. Leaves curPos after the
  // last byte returned. Short only at the end of the file.
  tSize read(void* buf, tSize length);  // From curPos.
  tSize read(void* buf, uint64_t position, tSize length);
  // The same without curPos and read-ahead, so several may run at once.
  tSize readll(void* buf, uint64_t position, tSize length);
  // Reads past the page cache, as the calling thread's user.
  tSize pread(void* buf, uint64_t position, tSize length);

  // Writes at `position` if `pwrite`; otherwise at curPos, which a success moves on. After a
  // failure some of the bytes may have been written.
  tSize write(bool pwrite, const void* buf, uint64_t position, tSize length);

  // These return 0 or an errno; for an unusable stream, -1 with errno EBADF.
  [[nodiscard]] int flushBuffers();
  [[nodiscard]] int flushToDisk(const SyncOptions& options = {});

  // Waits for the operations and the read-ahead under way, and closes whatever the result: 0 or the
  // errno of the flush. One thread at a time; a second close returns 0.
  [[nodiscard]] int closeFile(bool flush);

  // Inside an Operation: makes `*page` the held page of `position`, which a miss reads together
  // with the bytes up to `endpos`. See getDataIntoCache. Only one thread at a time may trigger.
  void refillPage(Page** page, uint64_t position, uint64_t endpos, bool waitForPages,
                  bool triggerRA, size_t held = 0);
  void dropAndRefillPage(Page** page, uint64_t position, uint64_t endpos, bool waitForPages,
                         bool triggerRA);

 private:
  template <typename Transfer>
  tSize Guarded(uint64_t position, tSize length, Transfer transfer);
  tSize ReadSequential(void* buf, std::optional<uint64_t> position, tSize length);

  // These return a byte count or a negated errno.
  int ReadCached(uint8_t* buf, uint64_t position, int length, bool triggerRA);
  int ReadDirect(uint8_t* buf, uint64_t position, int length);
  int WritePieces(const uint8_t* buf, uint64_t position, int length);
};

}  // namespace vekt::fs
