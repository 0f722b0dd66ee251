#include "file/inode/inode.h"

#include <algorithm>
#include <cstring>

#include "base/coarse_clock.h"
#include "file/inode/inode_tab.h"
#include "proto/common.pb.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

constexpr size_t kMaxNameLength = 254;
constexpr uint64_t kPrimaryFidBytes = 64 << 10;

}  // namespace

Inode::~Inode() {
  // The states may look at the rest of the inode as they go.
  ResetTable();
  writeState.Reset();
  tableState.Reset();
  tierState.Reset();
}

VekClient* Inode::client() const { return iTab_.client(); }

VekClntFileAttr Inode::fattr() const {
  const std::lock_guard lock(sizeLock_);
  return fattr_;
}

std::string Inode::name() const {
  // The text is copied out under the lock, and made a string, which may allocate, outside it.
  char copy[sizeof fattr_.name];
  {
    const std::lock_guard lock(sizeLock_);
    std::memcpy(copy, fattr_.name, sizeof copy);
  }
  return std::string(copy, strnlen(copy, sizeof copy));
}

void Inode::set_name(std::string_view name) {
  const std::lock_guard lock(sizeLock_);
  fattr_.set_name(name.substr(0, kMaxNameLength));
}

void Inode::Publish() {
  hot_.fileSize = fattr_.fileSize;
  hot_.chunkSize = fattr_.chunkSize;
  hot_.compressorType = fattr_.compressorType;
  hot_.canCompress = fattr_.canCompress;
  hot_.dataInPrimaryFid = fattr_.dataInPrimaryFid;
  hot_.atimeUpdateNeeded = fattr_.atimeUpdateNeeded;
  hot_.wireSecurityEnabled = fattr_.wireSecurityEnabled;
  hot_.isTable = fattr_.isTable();
  hot_.isStripelet = fattr_.isStripelet();
  hot_.isFilelet = fattr_.isFilelet();
  hot_.mode = fattr_.mode;
}

void Inode::FinishStore(bool touch, QueryTime asked) {
  // Attributes asked for before this client last changed the size may predate that change, in
  // either direction: a write since, or a truncation. And a server has not seen the writes that
  // are still buffered, whose replies will not restore the size.
  const bool older = static_cast<uint64_t>(asked) <= lastQueryBeforeWrite_;
  if (fattr_.fileSize != fileSize() &&
      (older || (fattr_.fileSize < fileSize() && HasPendingBuffers()))) {
    fattr_.fileSize = fileSize();
  }
  fattr_.fid = primaryFid_;
  Publish();
  // At least 1, so that attributes confirmed in the clock's first second are not taken for never.
  if (touch) lastTouched_ = std::max<uint64_t>(CoarseMonotonicSeconds(), 1);
}

void Inode::SetAttrs(const VekClntFileAttr& fattr, bool touch, QueryTime asked) {
  VekClntFileAttr fresh = fattr;
  const std::lock_guard lock(sizeLock_);
  if (fresh.name[0] == '\0') std::memcpy(fresh.name, fattr_.name, sizeof(fresh.name));
  fattr_ = std::move(fresh);
  FinishStore(touch, asked);
}

void Inode::SetAttrsFromMsg(const AttrMsg& attr, bool touch, QueryTime asked) {
  const std::lock_guard lock(sizeLock_);
  GetAttrFromMsg(attr, &fattr_);
  FinishStore(touch, asked);
}

void Inode::UpdateAttrsExceptFiletypeSize(const AttrMsg& attr) {
  NoteWriteLanded();
  EditAttrs([&](VekClntFileAttr& fattr) {
    const FileType type = fattr.fileType;
    const uint64_t size = fattr.fileSize;
    const uint64_t mtime = fattr.mtime;
    GetAttrFromMsg(attr, &fattr);
    fattr.fileType = type;
    fattr.fileSize = size;
    fattr.mtime = std::max(fattr.mtime, mtime);
  });
}

void Inode::UpdateFattrMTime(const AttrMsg& attr) {
  const uint64_t millis = FileTimeToMillis(attr.mtime());
  {
    const std::lock_guard lock(sizeLock_);
    if (millis <= fattr_.mtime) return;
    fattr_.mtime = millis;
  }
  VEKT_TRACE(Inode, Debug, "mtime in millisec =  %llu", millis);
}

void Inode::UpdateFattrATime(const AttrMsg& attr) {
  const uint64_t millis = FileTimeToMillis(attr.atime());
  {
    const std::lock_guard lock(sizeLock_);
    if (millis <= fattr_.atime) return;
    fattr_.atime = millis;
  }
  VEKT_TRACE(Inode, Debug, "atime in millisec = %llu", millis);
}

void Inode::UpdateFattrATimeUpdateNeeded(const AttrMsg& attr) {
  if (!attr.has_atimeupdateneeded()) return;
  EditAttrs([&](VekClntFileAttr& fattr) { fattr.atimeUpdateNeeded = attr.atimeupdateneeded(); });
}

void Inode::InvalidateAttrs() {
  lastTouched_ = 0;
  lastAtimeUpdateChecked = 0;
}

void Inode::NoteWriteLanded() {
  const uint64_t latest = iTab_.numQueries();
  uint64_t noted = lastQueryBeforeWrite_;
  while (noted < latest && !lastQueryBeforeWrite_.compare_exchange_weak(noted, latest)) {
  }
}

uint64_t Inode::set_filesize(uint64_t size) {
  NoteWriteLanded();
  const std::lock_guard lock(sizeLock_);
  hot_.fileSize = fattr_.fileSize = std::max(fattr_.fileSize, size);
  return fattr_.fileSize;
}

void Inode::set_truncatedSize(uint64_t size) {
  NoteWriteLanded();
  const std::lock_guard lock(sizeLock_);
  hot_.fileSize = fattr_.fileSize = size;
}

void Inode::MarkChangedFrom(uint64_t offset) {
  // In this order, so that whoever sees the new version also sees the offset.
  uint64_t lowest = minSeen_;
  while (offset < lowest && !minSeen_.compare_exchange_weak(lowest, offset)) {
  }
  ++version_;
}

uint64_t Inode::NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const {
  const uint64_t lastByte = std::max<uint64_t>(fileSize(), 1) - 1;
  if (start > lastByte) return 0;
  const uint64_t end = start + std::min(std::max<uint64_t>(len, 1) - 1, lastByte - start);
  const uint64_t size = chunkSize();
  const bool leavesPrimary = usePrimaryFid && size > kPrimaryFidBytes && start < kPrimaryFidBytes &&
                             end >= kPrimaryFidBytes;
  uint64_t count = size == 0 ? 1 : end / size - start / size + 1;
  if (leavesPrimary || !dataInPrimaryFid()) ++count;
  VEKT_TRACE(Inode, Debug,
             "NumChunks: File %s, start off = %llu len = %llu, numChunks = %lld chunkSize %lu",
             name(), start, len, count, size);
  return count;
}

void Inode::IncActiveRA() {
  const std::lock_guard lock(exitMtx_);
  ++numActiveRA_;
}

void Inode::DecActiveRA() {
  const std::lock_guard lock(exitMtx_);
  if (--numActiveRA_ == 0) exitCond_.notify_all();
}

bool Inode::HasRARunners() {
  const std::lock_guard lock(exitMtx_);
  return numActiveRA_ != 0;
}

void Inode::WaitTillRARunnersDie() {
  std::unique_lock lock(exitMtx_);
  exitCond_.wait(lock, [this] { return numActiveRA_ == 0; });
}

bool Inode::HasPendingBuffers() const {
  const BufferedWrites* writes = writeState.get();
  return writes != nullptr && writes->HasPendingBuffers();
}

int Inode::FlushBuffers(uint64_t flushPos, bool wait) {
  BufferedWrites* writes = writeState.get();
  return writes != nullptr ? writes->FlushBuffers(flushPos, wait) : 0;
}

bool Inode::hasTableInfoCached() const {
  const InodeTableState* table = tableState.get();
  return table != nullptr && table->hasTableInfoCached();
}

void Inode::ResetTable() {
  if (InodeTableState* table = tableState.get()) table->ResetTable();
}

}  // namespace vekt::fs
