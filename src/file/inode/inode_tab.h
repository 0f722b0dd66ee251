// One client's inodes, by fid. It is also the client's attribute cache.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/intrusive_list.h"
#include "cluster/fid.h"
#include "file/inode/inode.h"
#include "file/inode/inode_ref.h"
#include "vekt/export.h"

namespace vekt::fs {

// Removes a file that was unlinked while open. Called with no lock held, and may block.
class DeferredUnlinker {
 public:
  [[nodiscard]] virtual int UnlinkDeferred(const Fid& parent, std::string_view name) = 0;

 protected:
  ~DeferredUnlinker() = default;
};

// Attributes to store: a record, which replaces the cached one, or a message, which is merged in.
struct AttrSource {
  AttrSource() = default;
  AttrSource(const VekClntFileAttr& attrs) : record(&attrs) {}  // NOLINT
  AttrSource(const AttrMsg& attrs) : message(&attrs) {}         // NOLINT

  const VekClntFileAttr* record = nullptr;
  const AttrMsg* message = nullptr;
};

struct InodeUpdate {
  bool touch = false;           // A server has just confirmed the attributes.
  bool updateIfCreated = true;  // False: an inode that already exists keeps its own.
  bool isTable = false;
  bool* inodeCreated = nullptr;  // Receives whether the table had no inode for the fid.
  QueryTime asked = QueryTime::kNow;
};

// Finds every held inode. Of the others only tables and stripelets are kept, until their memory is
// needed. Thread-safe; every hold must be dropped before the table is destroyed.
class VEKT_EXPORT InodeTab {
 public:
  // Beyond this many, a new fid reuses an unheld inode if there is one.
  static constexpr int MaxInodeCount = 12288;

  InodeTab() = default;
  ~InodeTab();

  // Both are set during the client's start-up.
  void set_client(VekClient* client) { client_ = client; }
  void SetUnlinker(DeferredUnlinker* unlinker) { unlinker_ = unlinker; }
  VekClient* client() const { return client_; }

  // Taking a hold. The result is empty if the inode has too many already: report ENFILE.

  InodeRef CreateOrUpdate(const Fid& fid, AttrSource attrs, const InodeUpdate& how = {});
  // For a file that has just been created as `name`.
  InodeRef AllocateInode(const Fid& fid, const AttrMsg& attr, std::string_view name);
  InodeRef GetInodeWithRef2(const Fid& fid, const VekClntFileAttr& fattr) {
    return CreateOrUpdate(fid, fattr, {.updateIfCreated = false});
  }
  // Never creates an inode.
  InodeRef Find(const Fid& fid);

  // What InodeRef is made of. The last release waits for the inode's read-ahead runners and, if it
  // was marked deleted, unlinks the file; other users of the table do not wait meanwhile.

  static void IncrementRef(Inode& held);
  [[nodiscard]] static bool ReleaseUnlessLast(Inode& held);
  void Release(Inode* inode) { Drop(*inode, /*mayBlock=*/true); }
  [[nodiscard]] bool TryRelease(Inode* inode) { return Drop(*inode, /*mayBlock=*/false); }
  // The hold of one piece of the file's read-ahead, which also counts among its active read-ahead.
  // Both change under the table's mutex, so that HoldsBesideReadAhead never sees one without the
  // other: a read-ahead that outlives the file's last close does not keep the file busy.
  void HoldForReadAhead(Inode& held);
  void ReleaseReadAhead(Inode* inode) { Drop(*inode, /*mayBlock=*/true, /*readAhead=*/true); }
  [[nodiscard]] bool TryReleaseReadAhead(Inode* inode) {
    return Drop(*inode, /*mayBlock=*/false, /*readAhead=*/true);
  }

  // Attributes by fid.

  // Call before asking a server, and store its answer with the result: the size in an answer that
  // a write has overtaken is then ignored. Takes no lock.
  QueryTime BeginQuery() { return QueryTime{++numQueries_}; }
  uint64_t numQueries() const { return numQueries_; }

  // Stores into the inode of an open file. An unheld one is forgotten instead.
  void CacheThisInode(const Fid& fid, AttrSource attrs, const InodeUpdate& how = {.touch = true});
  // Whether the cache may answer a getattr; if so fills `fattr`, unless that is null.
  bool FillFattrFromInodeCache(const Fid& fid, VekClntFileAttr* fattr, bool isFuse);
  // The counts of a stat by fid.
  struct StatCounts {
    uint64_t lblocks = 0;
    uint64_t nblocks = 0;
    uint64_t mtime = 0;
    uint64_t fileSize = 0;
  };
  // As FillFattrFromInodeCache, copying those counts alone.
  bool FillCountsFromInodeCache(const Fid& fid, StatCounts* counts, bool isFuse);
  // The same for an inode that the caller holds, found without the table's mutex: a held inode is
  // never recycled, and while valid it is the one the table finds under its fid. Takes only the
  // attributes' lock, and traces nothing, so that a caller may hold a spin lock of its own.
  static bool FillCountsFromHeldInode(const Inode& inode, StatCounts* counts, bool isFuse);
  void UpdateFattrMTime(const Fid& fid, const AttrMsg& attr);
  void UpdateFattrATime(const Fid& fid, const AttrMsg& attr);
  void UpdateFattrATimeUpdateNeeded(const Fid& fid, const AttrMsg& attr);
  // 0, or -1 if the file is not open.
  int FileSizeFromCache(const Fid& fid, uint64_t* filesize);
  // How many holds the fid's inode has.
  uint32_t RefCount(const Fid& fid);
  // Those of them that are not its read-ahead's: its opens in this process, among others.
  uint32_t HoldsBesideReadAhead(const Fid& fid);

  // Changes to the namespace.

  // Forgets an unheld inode. With `force` also a held one, which its holders keep to themselves.
  void Invalidate(const Fid& fid, bool force = false);
  // If the file is open, records the directory entry that it now has, and returns true.
  bool NoteRenamed(const Fid& fid, const Fid& parentFid, std::string_view name);
  // If the file is open, has its last release unlink the name that its latest create or rename gave
  // it. Empty if it is not open, and so may be removed at once.
  InodeRef MarkDelete(const Fid& fid, const Fid& parentFid);
  // What a marking replaced, for a removal that the server may still refuse.
  struct DeleteMark {
    bool marked = false;
    Fid parentFid;
  };
  InodeRef MarkDelete(const Fid& fid, const Fid& parentFid, DeleteMark* before);
  // After a refused removal: the inode is as it was before MarkDelete.
  void RestoreDeleteMark(Inode& held, const DeleteMark& before);
  // For a removed directory, whose name may soon be another's: its last release unlinks nothing.
  void ForgetEntry(Inode& held);
  bool IsMarkedForDelete(const Fid& fid);

  // Buffered writes and size by fid. These do nothing for a fid without an inode.

  bool HasPendingBuffers(const Fid& fid);
  [[nodiscard]] int FlushBuffers(const Fid& fid);
  // Flushes up to `filesize`, and makes cached data stale from there on.
  [[nodiscard]] int FlushBuffers(const Fid& fid, uint64_t filesize);
  // Flushes and sets the cached size. Returns whether there is an inode.
  bool FlushBuffersOnTruncate(const Fid& fid, uint64_t filesize);
  // Its second half, for a caller that has flushed by itself. 0 leaves the size alone.
  static void SetTruncatedSize(InodeRef inode, uint64_t filesize);
  // Sets the cached size, once a server has accepted the truncation. Never blocks.
  void NoteTruncated(const Fid& fid, uint64_t filesize);
  // Makes cached data stale from `filesize` on, or from the cached size if that is less.
  void IncrementVersion(const Fid& fid, uint64_t filesize);

  // The memory budget of what table inodes cache.

  void IncreaseTableCacheSize(uint32_t size);
  void DecreaseTableCacheSize(uint32_t size);
  uint32_t tableCachedInfoSize() const { return tableCachedInfoSize_; }
  // Clears the information of the table released longest ago. False if no unheld table has any.
  bool EvictTableInfo();
  // Before a table fills a cache: whether the total is above `max`, in which case the fill stores
  // nothing and this has cleared one unheld table. `filler` names the table, for traces.
  bool TableCacheCheckMax(uint32_t max, const Fid& filler);
  // After it: clears unheld tables, released longest ago first, until the total is at most
  // `target` or none is left. Returns how many it cleared, those that held nothing included.
  int CheckAndReleaseCacheMemory(uint32_t target);

  struct Counts {
    int inodes = 0;
    int held = 0;
  };
  Counts counts();

 private:
  static constexpr uint32_t ITabSz = 4097;

  bool Drop(Inode& inode, bool mayBlock, bool readAhead = false);
  bool EvictTableInfoLocked(bool trimming);
  void UnlinkDeleted(const Fid& parent, std::string_view name);
  void UpdateByFid(const Fid& fid, void (Inode::*update)(const AttrMsg&), const AttrMsg& attr);
  // Hands `read` the cached attributes, under both locks, when the cache may answer a getattr.
  template <typename Read>
  bool ReadCachedAttrs(const Fid& fid, bool isFuse, const Read& read);
  static bool CachedAttrsFresh(const Inode& inode);
  // The rest of that decision, for an inode that is held or that the table's mutex keeps.
  template <typename Read>
  static bool ReadHeldAttrs(const Inode& inode, bool fresh, bool isFuse, const Read& read);

  // All of these need itabMtx_.
  Inode*& Bucket(const Fid& fid) { return itab_[(fid.cinum ^ fid.uniq ^ fid.cid * 2) % ITabSz]; }
  Inode* lookup(const Fid& fid);
  Inode* LookupHeld(const Fid& fid);
  InodeRef Hold(Inode& inode);
  Inode& NewInode(const Fid& fid, bool isTable);
  void RemoveFromHash(Inode& inode);
  void Discard(Inode& unheld);
  void LruPushTail(Inode& inode);
  void LruPop(Inode& inode);

  VekClient* client_ = nullptr;
  DeferredUnlinker* unlinker_ = nullptr;
  std::atomic<uint32_t> tableCachedInfoSize_ = 0;
  std::atomic<uint64_t> numQueries_ = 0;

  std::mutex itabMtx_;                          // Guards the rest.
  std::array<Inode*, ITabSz> itab_ = {};        // Chains of the valid inodes.
  IntrusiveList<Inode, &Inode::lruLink_> lru_;  // The unheld ones; the first is reused first.
  IntrusiveList<Inode, &Inode::tableLruLink_> tableInfoLru_;  // Those with table information.
  int numInodes_ = 0;
  int numTableInodes_ = 0;
  int numTableInodesInLru_ = 0;
};

}  // namespace vekt::fs
