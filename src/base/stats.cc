/*
 * Maps the shared block of counters into a process and tells callers which block to count in.
 * Every attaching call goes through Attach, which refuses a segment shorter than the block, and
 * then, except for the read-only viewer, through FillProcessInfo, which enters the caller in its
 * kind's slot. Mapping does not publish: ServerStats returns a mapped block only after
 * SetServerStats has stored its address in g_published, and until then counts land in private
 * memory.
 */
#include "base/stats.h"

#include <grp.h>
#include <pwd.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/cpu_queue.h"
#include "base/files.h"
#include "base/host.h"
#include "base/strings.h"

namespace vekt::fs {
namespace {

// Separate processes map the same bytes, so a field that moves must stop the build. The ten slots
// of 24 bytes put lastPid at 240; its four bytes and four of padding put nfs at 248.
static_assert(sizeof(StatsProcessInfo) == 24 && offsetof(StatsProcessInfo, startTime) == 16);
static_assert(sizeof(Stats) == 6528);
static_assert(offsetof(Stats, attachedProcesses) == 0);
static_assert(offsetof(Stats, lastPid) == 240);
static_assert(offsetof(Stats, nfs) == 248);
static_assert(offsetof(Stats, client) == 480);
static_assert(offsetof(Stats, gateway) == 1112);
static_assert(offsetof(Stats, ferrygateway) == 1184);
static_assert(offsetof(Stats, disk) == 1592);
static_assert(offsetof(Stats, mem) == 1632);
static_assert(offsetof(Stats, netw) == 1688);
static_assert(offsetof(Stats, tt) == 1944);
static_assert(offsetof(Stats, fsadd) == 1976);
static_assert(offsetof(Stats, load) == 2016);
static_assert(offsetof(Stats, swap) == 2048);
static_assert(offsetof(Stats, localdisk) == 2064);
static_assert(offsetof(Stats, cpuConfiguration) == 2080);
static_assert(offsetof(Stats, cpu) == 2104);
static_assert(offsetof(Stats, rpc) == 2160);
static_assert(offsetof(Stats, fs) == 2344);
static_assert(offsetof(Stats, alloc) == 4216);
static_assert(offsetof(Stats, cache) == 4280);
static_assert(offsetof(Stats, cleaner) == 4432);
static_assert(offsetof(Stats, io) == 4600);
static_assert(offsetof(Stats, log) == 4752);
static_assert(offsetof(Stats, btree) == 4816);
static_assert(offsetof(Stats, resync) == 4896);
static_assert(offsetof(Stats, db) == 5000);
static_assert(offsetof(Stats, dbrepl) == 5896);
static_assert(offsetof(Stats, runnel) == 6008);
static_assert(offsetof(Stats, tier) == 6064);
static_assert(offsetof(Stats, vcdStats) == 6104);
static_assert(offsetof(Stats, hb) == 6168);
static_assert(offsetof(Stats, corra) == 6256);

constexpr int kDefaultFsrvPort = 5660;

constinit std::atomic<Stats*> g_published[MAX_INSTANCES];

// Null with errno set on failure.
Stats* Attach(int shmid, int flags) {
  // A segment made by someone else may be too short to hold the block.
  shmid_ds description;
  if (shmctl(shmid, IPC_STAT, &description) != 0) return nullptr;
  if (description.shm_segsz < sizeof(Stats)) {
    errno = EINVAL;
    return nullptr;
  }
  void* address = shmat(shmid, nullptr, flags);
  // shmat reports failure as the address -1, not as null.
  return reinterpret_cast<intptr_t>(address) == -1 ? nullptr : static_cast<Stats*>(address);
}

// Looks a name up with getpwnam_r or getgrnam_r and stores one field of its record.
template <typename Record, typename Id>
int LookUpId(int (*lookUp)(const char*, Record*, char*, size_t, Record**), const char* name,
             Id Record::*field, Id* id) {
  // The buffer holds the record's strings, and ERANGE says it was too small: the next try has 8192
  // bytes, then 16384. Only the numeric id is copied out, so nothing points into the buffer
  // afterwards.
  for (std::vector<char> buffer(4096);; buffer.resize(2 * buffer.size())) {
    Record record;
    Record* found = nullptr;
    const int err = lookUp(name, &record, buffer.data(), buffer.size(), &found);
    if (err == ERANGE) continue;
    // A lookup with neither an error nor a record means that the name is unknown; ENOENT keeps
    // that 0 from passing for success.
    if (found == nullptr) return err != 0 ? err : ENOENT;
    *id = record.*field;
    return 0;
  }
}

// Prints a message about the call that just failed and returns that call's errno.
[[gnu::format(printf, 1, 0)]] int ReportFailure(const char* format, int number) {
  // Saved first, since fprintf may change errno.
  const int err = errno;
  std::fprintf(stderr, format, number);
  return err;
}

}  // namespace

void Stats::FillProcessInfo(Stats* stats, StatsProcessId kind) {
  VEKT_CHECK(kind >= 0 && kind < StatsProcessIdMax);
  StatsProcessInfo& info = stats->attachedProcesses[kind];
  // The longest name, FERRYGW, has seven characters and with its zero just fills the eight-byte
  // field.
  CopyToBuffer(statsProcNames[kind], info.procName);
  info.pid = stats->lastPid = getpid();
  info.startTime = GetProcessStartTime();
}

int Stats::GetFsrvPort() {
  const std::string path = VektHomePath("/conf/fsrv.conf");
  std::string text;
  if (const int err = ReadSmallFile(path, &text); err != 0) {
    // The file is optional, and most hosts have none: only one that is there and unreadable is
    // worth a line at every start.
    if (err != ENOENT) {
      std::fprintf(stderr, "cant open %s. shm key uses default port %d\n", path.c_str(),
                   kDefaultFsrvPort);
    }
    return kDefaultFsrvPort;
  }
  // The first matching line wins. sscanf matches from the start of the line, so an indented or
  // commented-out entry is passed over. Each view is copied because sscanf needs a terminating
  // zero.
  for (std::string_view line : SplitTokens(text, "\n")) {
    if (int port; sscanf(std::string(line).c_str(), "fsrv.server.port=%d", &port) == 1) {
      std::fprintf(stderr, "shm key uses port %d\n", port);
      return port;
    }
  }
  std::fprintf(stderr, "no fsrv.server.port found. shm key uses default port %d\n",
               kDefaultFsrvPort);
  return kDefaultFsrvPort;
}

Stats* Stats::CreateShm(int key, int size, StatsProcessId kind, uint16_t mode) {
  for (;;) {
    const int shmid = shmget(key, size, (mode & 0777) | IPC_CREAT);
    if (shmid >= 0) return AttachShm(shmid, kind);

    // The call above fails if the key's segment is smaller than `size`; a size of 0 finds it all
    // the same. Removing it frees the key, and the next turn creates a larger one.
    const int old = shmget(key, 0, IPC_CREAT);
    if (old < 0) {
      std::fprintf(stderr, "***shmget failed, key %d, errno %d\n", key, errno);
      return nullptr;
    }
    if (shmctl(old, IPC_RMID, nullptr) != 0) {
      std::fprintf(
          stderr,
          "ERROR: shmctl IPC_RMID of old shmid failed, errno %d. To remove old shmid, Run ipcrm -M "
          "%d\n",
          errno, key);
      return nullptr;
    }
  }
}

Stats* Stats::AttachShm(int shmid, StatsProcessId kind) {
  const bool viewer = kind == StatsProcessIdQuib;
  Stats* stats = Attach(shmid, viewer ? SHM_RDONLY : 0);
  if (stats == nullptr) {
    std::fprintf(stderr, "shmat: could not attach, errno %d\n", errno);
  } else if (!viewer) {
    // The viewer's mapping is read-only, so writing an entry through it would fault.
    FillProcessInfo(stats, kind);
  }
  return stats;
}

Stats* Stats::AttachShm(int key, int size, StatsProcessId kind) {
  const int shmid = shmget(key, size, 0);
  if (shmid >= 0) return AttachShm(shmid, kind);
  std::fprintf(stderr, "***shmget failed, key %d, errno %d\n", key, errno);
  return nullptr;
}

Stats* Stats::CreateAnonymousShm(int size, int* shmid, StatsProcessId kind) {
  *shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0666);
  if (*shmid < 0) {
    std::fprintf(stderr, "***shmget failed, errno %d\n", errno);
    return nullptr;
  }
  Stats* stats = Attach(*shmid, 0);
  if (stats == nullptr) {
    std::fprintf(stderr, "shmat: could not attach to shared memory id %d, errno %d\n", *shmid,
                 errno);
    shmctl(*shmid, IPC_RMID, nullptr);
    return nullptr;
  }
  // A segment marked for removal while attached lasts until its last detach, even if the process
  // crashes. Attach has to come first: without a user the segment would vanish at once.
  if (shmctl(*shmid, IPC_RMID, nullptr) != 0) {
    std::fprintf(stderr, "Failed shm-rmid for shmid %d, error %d\n", *shmid, errno);
    shmdt(stats);
    return nullptr;
  }
  FillProcessInfo(stats, kind);
  return stats;
}

int Stats::ShmChangePerms(int key, size_t size, uint32_t mode, const char* user,
                          const char* group) {
  const int shmid = shmget(key, size, IPC_CREAT | 0666);
  if (shmid < 0) return ReportFailure("Could not get the shared memory with key %d\n", key);
  shmid_ds description;
  if (shmctl(shmid, IPC_STAT, &description) != 0) {
    return ReportFailure("Could not perform IPC_STAT on shared memory with id %d\n", shmid);
  }

  // IPC_SET writes owner, group and mode together, so the edits start from what IPC_STAT read and
  // the others go back unchanged. Both names are resolved first, so an unknown one alters no
  // attribute.
  ipc_perm& perm = description.shm_perm;
  if (int err = user != nullptr ? LookUpId(getpwnam_r, user, &passwd::pw_uid, &perm.uid) : 0) {
    std::fprintf(stderr, "Could not get the %s user details\n", user);
    return err;
  }
  if (int err = group != nullptr ? LookUpId(getgrnam_r, group, &group::gr_gid, &perm.gid) : 0) {
    std::fprintf(stderr, "Could not get %s group details\n", group);
    return err;
  }
  if (mode != 0) perm.mode = mode;

  if (shmctl(shmid, IPC_SET, &description) != 0) {
    return ReportFailure("Could not set appropriate permissions to shared memory with id %d\n",
                         shmid);
  }
  return 0;
}

void SetServerStats(std::span<Stats> blocks) {
  for (size_t i = 0; i < MAX_INSTANCES; ++i) {
    // The release pairs with the readers' acquire: whoever sees the address also sees what was
    // written to the block before. Slots past the end of `blocks` become null, so an empty span
    // withdraws them all.
    g_published[i].store(i < blocks.size() ? &blocks[i] : nullptr, std::memory_order_release);
  }
}

Stats* serverStats() { return g_published[0].load(std::memory_order_acquire); }

Stats* ServerStats(int instanceId) {
  VEKT_CHECK(instanceId >= 0 && instanceId < MAX_INSTANCES);
  // Counts made here are not carried over when a block is published later.
  static constinit Stats unpublished[MAX_INSTANCES] = {};
  Stats* published = g_published[instanceId].load(std::memory_order_acquire);
  return published != nullptr ? published : &unpublished[instanceId];
}

}  // namespace vekt::fs
