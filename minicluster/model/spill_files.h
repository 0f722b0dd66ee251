// The spill files of bulk loads, read with the table service's own code: a 12-byte header, the
// key index (an index block of block handles, then data blocks of prefix-compressed keys with
// restart points), the file's map entry behind it, and each family's data where the map entry
// says. A row's key entry lists its family values, inlined or in the family's data.
//
// A tablet that adopts a spill file at an import keeps the file, and reads its rows from it,
// merged with the row store's: a node reads each adopted file once and keeps what it read while
// tablets use it, so that an import costs a check of the file and not a copy of its rows.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "minicluster/model/file_data.h"
#include "minicluster/store/records.pb.h"
#include "minicluster/store/store.h"
#include "proto/dbserver.pb.h"

namespace vekt::fs::minicluster {

struct SpillRow {
  std::string key;
  // The family's cells, as sent: views into the file's bytes.
  std::vector<std::pair<int32_t, std::string_view>> families;
};

struct SpillFile {
  uint32_t keyIndexLength = 0;
  uint16_t smeSize = 0;
  SpillMapEntry entry;         // As the file holds it.
  std::vector<SpillRow> rows;  // In key order.
};

// Refuses with EINVAL a file that does not read: a bad magic, a length or offset outside the file
// or its part, keys out of order, or a value outside its family's data. The rows' values lie in
// `file`, which must outlive them.
SpillFile ReadSpillFile(std::string_view file);

// The digest of bytes that a reader fills in from the front, taken on a thread of its own as the
// reader hands their parts over. Thread-safe.
class DigestTask {
 public:
  // `bytes` stays where it is until the task is gone. `algorithm` is OpenSSL's name of the digest.
  explicit DigestTask(const char* bytes, const char* algorithm = "SHA256");
  DigestTask(const DigestTask&) = delete;
  DigestTask& operator=(const DigestTask&) = delete;
  ~DigestTask();

  // The first `count` bytes are there; with `last`, all of them.
  void Have(size_t count, bool last);

  // Waits for the digest: empty if the bytes never all came. A digest that could not be taken
  // refuses every call alike (EINVAL for an unknown algorithm, ENOMEM for no context).
  const std::string& get() const;

 private:
  std::string Take();

  const char* const bytes_;
  const char* const algorithm_;
  std::mutex mutex_;
  std::condition_variable ready_;
  size_t have_ = 0;        // Guarded by mutex_, as the next two.
  bool complete_ = false;  // `have_` is the whole file.
  bool abandoned_ = false;
  // Shared, so that each call gets the digest, or the refusal, the one run gave.
  std::shared_future<std::string> task_;
};

// Room for a file's bytes, from malloc, so that it can grow in place.
struct FreeBytes {
  void operator()(char* bytes) const;
};
using FileBytes = std::unique_ptr<char, FreeBytes>;

// The bytes of spill files as this node took in their writes, kept for the file's import to take
// rather than read them back from the store. Each whole plain block is kept beside the name of its
// record (BlockName), and stands for the file only while the store still names it so: a block
// written since, by this node or another, reads from the store, as does one this node never kept.
// Files that are not taken are let go of, the least recently written first, beyond a bound.
// Thread-safe.
class WrittenSpills {
 public:
  static WrittenSpills& Instance();

  using Block = PlacedBlocks::Plain;
  // After a write of `file` has committed `blocks`.
  void Keep(const FidMsg& file, const std::vector<Block>& blocks);

  struct Kept {
    FileBytes bytes;
    size_t room = 0;
    std::vector<std::string> names;  // Per block of the file; empty where none was kept.
  };
  // What is kept of `file`, which is then no longer kept.
  std::optional<Kept> Take(const FidMsg& file);

 private:
  static constexpr size_t kMostBytes = size_t{256} << 20;
  using Name = std::tuple<uint32_t, uint32_t, uint32_t>;
  struct File {
    Name name;
    Kept kept;
  };

  std::mutex mutex_;
  std::list<File> files_;  // Most recently written first.
  size_t bytes_ = 0;
};

// A spill file's bytes and what they read as, its rows viewing the bytes.
class OpenSpill {
 public:
  // Reads the file whole, each run of whole plain blocks that lie end to end in their object's file
  // with one read, the others one at a time, and then its rows; the blocks that this node kept as
  // they were written (WrittenSpills) and that the store still names so are not read again. The
  // digest is taken on a thread of its own as the blocks come in, and while the caller goes on with
  // the rows. Refuses as ReadSpillFile does; a block that a write has replaced since the view began
  // throws Overtaken, as a block reader does.
  OpenSpill(const Txn& txn, const Inode& inode);
  OpenSpill(const OpenSpill&) = delete;
  OpenSpill& operator=(const OpenSpill&) = delete;
  ~OpenSpill();

  // The row of `key`, if the file has one.
  const SpillRow* Find(std::string_view key) const;
  std::string_view bytes() const { return {bytes_.get(), size_}; }
  // The SHA-256 of the bytes, which an adopted file must keep; waits for it to be taken.
  const std::string& digest() const;

 private:
  OpenSpill(const Txn& txn, const Inode& inode, std::optional<WrittenSpills::Kept> kept);
  static SpillFile ReadInto(const Txn& txn, const Inode& file, char* bytes, DigestTask& digest,
                            const std::vector<std::string>& kept);

  // Room for the file's blocks, whole, left as it was found: the reading writes every byte of the
  // file, holes too, so clearing it first only cost a pass over memory.
  const FileBytes bytes_;
  const size_t size_;
  const std::unique_ptr<DigestTask> digest_;  // Begun before the bytes are read.

 public:
  const SpillFile file;
};

// What a file's records say of its bytes: its size, chunks and blocks' records, as they name the
// slots and checksums of its whole blocks. Equal for two views of the store, the file reads the
// same in both.
std::string FileRecords(const Txn& txn, const Inode& file);

// The adopted file as this node read it, read now if it has not been or the node has let go of it
// since. EIO for a file that is gone or whose bytes are no longer those it had when it was
// adopted: its owner may have written to it since, even bytes of the same size.
std::shared_ptr<const OpenSpill> OpenAdopted(const Txn& txn, const AdoptedSpill& adopted);
// Keeps what an import read of a file that it adopts, so that its reads need not read it again.
void KeepOpen(const AdoptedSpill& adopted, std::shared_ptr<const OpenSpill> spill);
// Drops what this node keeps of a file that a tablet no longer reads.
void Forget(const AdoptedSpill& adopted);

// The adopted spills of one tablet, opened as they are needed.
class TabletSpills {
 public:
  TabletSpills(const Txn& txn, const TabletRecord& tablet);

  bool empty() const { return spills_.empty(); }
  // The time of the newest spill: a row written after it has moved every spill's versions.
  int64_t newest() const;

  // Calls `visit(row, spill)` for the rows of `key` in the spills newer than `moved`, oldest first.
  template <typename Visit>
  void ForEach(std::string_view key, int64_t moved, Visit visit) {
    for (Spill& spill : spills_) {
      if (spill.adopted->time() <= moved || key < spill.adopted->firstkey() ||
          key > spill.adopted->lastkey()) {
        continue;
      }
      if (const SpillRow* row = Open(spill).Find(key)) visit(*row, *spill.adopted);
    }
  }

  // For a scan from `from`: the rows of every spill in key order, as a merge takes them. Next
  // gives the key of the next row that any spill holds, or null at the end; Take then visits the
  // rows of that key as ForEach does, and steps past them.
  void Seek(std::string_view from);
  const std::string* Next() const;
  template <typename Visit>
  void Take(std::string_view key, int64_t moved, Visit visit) {
    // `key` may be a spill's own: the rows stay where they are as the steps pass them.
    for (Spill& spill : spills_) {
      if (spill.at == spill.end || spill.at->key != key) continue;
      if (spill.adopted->time() > moved) visit(*spill.at, spill.adopted->time());
      ++spill.at;
    }
  }

 private:
  struct Spill {
    const AdoptedSpill* adopted;
    std::shared_ptr<const OpenSpill> open;
    const SpillRow* at = nullptr;  // A scan's place.
    const SpillRow* end = nullptr;
  };
  const OpenSpill& Open(Spill& spill);

  const Txn& txn_;
  const TabletRecord& tablet_;
  std::vector<Spill> spills_;
};

// Adds the versions of a spill's row to `row`, as a put that only adds versions would: of two at
// one time, the spill's stays. `time` is the spill's import time.
void AddSpillRow(RowRecord& row, const SpillRow& spill, int64_t time);

}  // namespace vekt::fs::minicluster
