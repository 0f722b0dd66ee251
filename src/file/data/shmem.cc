/*
 * Creates one shared-memory segment, cuts it into pages and lends them out from a last-in,
 * first-out list under one mutex. Init has to come first: it sets the fields that describe the
 * segment, which are then read without the lock. RA pages come from the same list, with a counter
 * as a second limit. The segment is marked for removal as soon as it is attached, so it goes with
 * its last user even after a crash.
 */
#include "file/data/shmem.h"

#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/daemon_conf.h"
#include "base/files.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "cluster/identity/accounts.h"
#include "trace/error_text.h"

namespace vekt::fs {
namespace {

// Lets the daemons' group attach the segment.
int ShareWithDaemons(int shmid) {
  const uint32_t gid = GetVektGid();
  shmid_ds description = {};
  // IPC_SET writes owner, group and mode together, so the current record is read first to keep the
  // owner.
  if (shmctl(shmid, IPC_STAT, &description) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed shm-stat for shmid %d, %s error %d\n", shmid, STRERROR(err), err);
    return err;
  }
  description.shm_perm.gid = gid;
  description.shm_perm.mode = 0660;
  if (shmctl(shmid, IPC_SET, &description) != 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed shm-set for shmid %d, %s error %d\n", shmid, STRERROR(err), err);
    return err;
  }
  return 0;
}

}  // namespace

Shmem::~Shmem() {
  if (base_ != nullptr) shmdt(base_);
}

int Shmem::Init(int numTotalPages, int numRAPages, int largePagePoolPages) {
  if (numTotalPages <= 0) return 0;
  const int total = std::min(numTotalPages, kMaxPages);
  // At the cap this is 262143 * 8192 = 2147475456 bytes, just below 2^31.
  if (const int err = CreateSegment(total * BlockSize)) return err;

  // Both areas give up their share of what the cap takes away.
  const int64_t large = std::clamp(largePagePoolPages, 0, numTotalPages);
  // With 400000 pages asked for, 100000 of them large, total is 262143, the large share 65535 and
  // numTotalPages_ 196608. The product needs 64 bits.
  numTotalPages_ = total - static_cast<int>(large * total / numTotalPages);
  numRAPages_ = numRAPages;

  const std::lock_guard lock(mtx_);
  availRAPages_ = numRAPages;
  avail_.reserve(numTotalPages_);
  for (int i = 0; i < numTotalPages_; ++i) avail_.push_back(base_ + i * BlockSize);
  return 0;
}

int Shmem::CreateSegment(uint64_t size) {
  const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid < 0) {
    const int err = errno;
    std::fprintf(stderr, "Failed to create shared memory, %s(%d)\n", STRERROR(err), err);
    return err;
  }
  void* const base = shmat(shmid, nullptr, 0);
  if (reinterpret_cast<intptr_t>(base) == -1) {
    const int err = errno;
    std::fprintf(stderr, "Failed to attach to shared memory id %d, error %d\n", shmid, err);
    // Without an attachment whose end would free it, the segment has to be removed here.
    shmctl(shmid, IPC_RMID, nullptr);
    return err;
  }
  // Linux keeps a removed segment, and lets others attach it, until its last user has gone.
  int err = shmctl(shmid, IPC_RMID, nullptr) == 0 ? 0 : errno;
  if (err != 0) {
    std::fprintf(stderr, "Failed shm-rmid for shmid %d, error %d\n", shmid, err);
  } else {
    err = ShareWithDaemons(shmid);
  }
  if (err != 0) {
    shmdt(base);
    return err;
  }
  // Set only after every step has succeeded: a failure leaves base_ null and shmSize_ 0, so
  // Contains is false for any address.
  shmid_ = shmid;
  base_ = static_cast<uint8_t*>(base);
  shmSize_ = size;
  return 0;
}

// Needs mtx_ held and a list that is not empty.
uint8_t* Shmem::Pop() {
  void* const page = avail_.back();
  avail_.pop_back();
  return static_cast<uint8_t*>(page);
}

uint8_t* Shmem::AllocPage() {
  const std::lock_guard lock(mtx_);
  return avail_.empty() ? nullptr : Pop();
}

void Shmem::FreePage(void* page) {
  const std::lock_guard lock(mtx_);
  avail_.push_back(page);
}

uint8_t* Shmem::AllocRAPage() {
  const std::lock_guard lock(mtx_);
  if (availRAPages_ <= 0 || avail_.empty()) return nullptr;
  --availRAPages_;
  return Pop();
}

// Only for pages from AllocRAPage: any other would raise the count above its limit, and an RA page
// given to FreePage would lower it for good.
void Shmem::FreeRAPage(void* page) {
  const std::lock_guard lock(mtx_);
  avail_.push_back(page);
  ++availRAPages_;
}

bool Shmem::AllocIov(std::span<iovec> iov) {
  const std::lock_guard lock(mtx_);
  // Checked under the same lock as the pops, so the list cannot run out halfway.
  if (avail_.size() < iov.size()) return false;
  for (iovec& entry : iov) entry = {Pop(), BlockSize};
  return true;
}

void Shmem::FreeIov(std::span<iovec> iov) {
  const std::lock_guard lock(mtx_);
  for (iovec& entry : iov) {
    if (entry.iov_base == nullptr) break;
    avail_.push_back(std::exchange(entry.iov_base, nullptr));
  }
}

bool Shmem::IovecUsesOnlyShmem(std::span<const iovec> iov) const {
  return std::ranges::all_of(iov, [&](const iovec& e) { return Contains(e.iov_base, e.iov_len); });
}

int Shmem::GetNumAvailRAPages() const {
  const std::lock_guard lock(mtx_);
  return availRAPages_;
}

int Shmem::GetNumAvailPages() const {
  const std::lock_guard lock(mtx_);
  return static_cast<int>(avail_.size());
}

Shmem& shmem() {
  static NoDestructor<Shmem> segment;
  return *segment;
}

uint32_t GetVektGid() {
  std::string group;
  uint32_t gid = 0;
  // An unreadable setting, an empty name and an unknown group all end in 0.
  if (ReadDaemonConfValue("vekt.daemon.group", DaemonConfRule::kRuns, &group) != 0) return 0;
  return !group.empty() && GetGid(group.c_str(), &gid) == 0 ? gid : 0;
}

}  // namespace vekt::fs
