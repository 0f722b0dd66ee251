// The client's record of one file, directory or table, shared by all who have it open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/intrusive_list.h"
#include "base/spin_lock.h"
#include "cluster/fid.h"
#include "cluster/settings/settings.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode_state.h"
#include "file/inode/writes_in_flight.h"
#include "vekt/export.h"

namespace vekt::fs {

class InodeTab;
class VekClient;

// When attributes were asked for, relative to this client's writes; see InodeTab::BeginQuery.
enum class QueryTime : uint64_t { kNow = UINT64_MAX };

// Made and destroyed only by its InodeTab. Whoever holds a reference (see InodeRef) may call
// anything here from any thread.
class VEKT_EXPORT Inode {
 public:
  static constexpr uint32_t MaxInodeRefCount = UINT32_MAX;

  Inode(InodeTab& table, const Fid& fid) : iTab_(table), primaryFid_(fid) {}
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;
  ~Inode();

  const Fid& primaryFid() const { return primaryFid_; }
  InodeTab& table() const { return iTab_; }
  VekClient* client() const;
  uint32_t refCount() const { return ref_.load(std::memory_order_relaxed); }
  // False once the table no longer finds this inode under its fid.
  bool valid() const { return valid_; }

  // Attributes.

  VekClntFileAttr fattr() const;
  // One field of them: inode.attr(&VekClntFileAttr::mtime).
  template <typename Field>
  Field attr(Field VekClntFileAttr::*field) const {
    const std::lock_guard lock(sizeLock_);
    return fattr_.*field;
  }

  // What the data path reads for every request takes no lock.
  uint64_t fileSize() const { return hot_.fileSize; }
  uint64_t chunkSize() const { return hot_.chunkSize; }
  uint8_t compressorType() const { return hot_.compressorType; }
  bool iscompress() const { return hot_.canCompress; }
  bool dataInPrimaryFid() const { return hot_.dataInPrimaryFid; }
  bool atimeUpdateNeeded() const { return hot_.atimeUpdateNeeded; }
  bool isTable() const { return hot_.isTable; }
  bool isFilelet() const { return hot_.isFilelet; }
  int32_t mode() const { return hot_.mode; }
  bool IsWireSecurityEnabled() const {
    return encryptOnWire || hot_.wireSecurityEnabled || wireEncryptionFromPolicies;
  }

  // For traces: the first 254 characters of whatever the file was last opened as.
  std::string name() const;
  void set_name(std::string_view name);

  // With `touch` the attributes count as just confirmed by a server. Neither lowers the size while
  // writes are buffered, or if one has landed since they were `asked` for.
  void SetAttrs(const VekClntFileAttr& fattr, bool touch, QueryTime asked = QueryTime::kNow);
  void SetAttrsFromMsg(const AttrMsg& attr, bool touch, QueryTime asked = QueryTime::kNow);
  // For the reply to a write, which knows only one chunk and may arrive out of order.
  void UpdateAttrsExceptFiletypeSize(const AttrMsg& attr);
  // These times only move forward.
  void UpdateFattrMTime(const AttrMsg& attr);
  void UpdateFattrATime(const AttrMsg& attr);
  void UpdateFattrATimeUpdateNeeded(const AttrMsg& attr);
  // Runs `edit(VekClntFileAttr&)` under the attributes' lock.
  template <typename Edit>
  void EditAttrs(Edit edit) {
    const std::lock_guard lock(sizeLock_);
    edit(fattr_);
    Publish();
  }
  // Makes the attributes count as old, and an access-time check due.
  void InvalidateAttrs();

  // Size and data version.

  // Only raises the size. Returns the size afterwards.
  uint64_t set_filesize(uint64_t size);
  void set_truncatedSize(uint64_t size);
  // A server has taken a write, called before its buffer stops counting as pending; or this client
  // has changed the size. Attributes asked for before then do not change the size. Takes no lock.
  void NoteWriteLanded();
  // Data cached before now is stale from `offset` on.
  void MarkChangedFrom(uint64_t offset);
  uint64_t version() const { return version_; }
  uint64_t minseen() const { return minSeen_; }
  // Whether bytes up to and including `endPos`, read when version() was `version`, may be stale.
  bool isRangeOverwritten(uint64_t endPos, uint64_t version) const {
    return version != version_ && endPos >= minSeen_;
  }
  // How many chunks hold the part of the range that lies in the file; 0 if it starts past the end.
  // With `usePrimaryFid` the first 64 KiB count as a chunk of their own.
  uint64_t NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const;

  // Read-ahead. The last release sets `exiting` and waits for the runners, so a runner that holds a
  // reference is counted and held by InodeTab::HoldForReadAhead, and let go by ReleaseReadAhead.

  void IncActiveRA();
  void DecActiveRA();
  bool exiting() const { return exiting_; }

  // State that belongs to other areas.

  InodeSlot<BufferedWrites> writeState;
  InodeSlot<InodeTableState> tableState;
  InodeSlot<InodeTierState> tierState;
  // The writes of an embedding server, which its syncs wait for.
  InodeSlot<WritesInFlight> writesInFlight;

  bool HasPendingBuffers() const;
  [[nodiscard]] int FlushBuffers(uint64_t flushPos, bool wait);
  bool hasTableInfoCached() const;
  void ResetTable();

  Setting<bool> primary = true;  // Only the primary opener removes a file unlinked while open.
  Setting<bool> enabled = true;  // Of a table.
  Setting<bool> encryptOnWire = false;
  Setting<bool> wireEncryptionFromPolicies = false;
  Setting<bool> openedWithFileletFid = false;
  Setting<bool> isOffloaded = false;
  std::atomic<uint64_t> lastAtimeUpdateChecked = 0;  // CoarseMonotonicSeconds; 0: never.

 private:
  friend class InodeTab;

  // Copies of fields of fattr_, written under sizeLock_.
  struct HotAttrs {
    Setting<uint64_t> fileSize = 0;
    Setting<uint64_t> chunkSize = 0;
    Setting<uint8_t> compressorType = 0;
    Setting<bool> canCompress = true;
    Setting<bool> dataInPrimaryFid = true;
    Setting<bool> atimeUpdateNeeded = false;
    Setting<bool> wireSecurityEnabled = false;
    Setting<bool> isTable = false;
    Setting<bool> isStripelet = false;
    Setting<bool> isFilelet = false;
    Setting<int32_t> mode = 0;
  };

  // Both need sizeLock_.
  void Publish();
  void FinishStore(bool touch, QueryTime asked);

  bool HasRARunners();
  void WaitTillRARunnersDie();

  InodeTab& iTab_;
  const Fid primaryFid_;

  // Held for copies and small edits only: nothing blocks, sends or waits under it.
  mutable SpinLock sizeLock_;
  VekClntFileAttr fattr_;  // Guarded by sizeLock_.
  HotAttrs hot_;
  Setting<uint64_t> lastTouched_ = 0;  // CoarseMonotonicSeconds; 0: never.
  std::atomic<uint64_t> lastQueryBeforeWrite_ = 0;
  std::atomic<uint64_t> version_ = 0;
  std::atomic<uint64_t> minSeen_ = UINT64_MAX;

  std::mutex exitMtx_;
  std::condition_variable exitCond_;
  uint32_t numActiveRA_ = 0;  // Guarded by exitMtx_.
  Setting<bool> exiting_ = false;

  // The table's. Changed only under its mutex, except ref_ between values above zero.
  std::atomic<uint32_t> ref_ = 0;
  Setting<bool> valid_ = true;
  Setting<bool> markDeleted_ = false;
  bool countedAsTable_ = false;
  Inode* hashNext_ = nullptr;
  ListLink<Inode> lruLink_;
  ListLink<Inode> tableLruLink_;
  Fid parentFid_;  // With entryName_, what the last release unlinks.
  std::string entryName_;
};

}  // namespace vekt::fs
