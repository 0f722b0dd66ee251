#include "cluster/posix/heartbeat_stats.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/no_destructor.h"
#include "base/stats.h"
#include "cluster/settings/host_info.h"
#include "proto/zivu.pb.h"
#include "trace/gtrace_single_thread.h"

namespace vekt::fs {
namespace {

using Report = zivu::FileServerHeartbeatStats;

constexpr uint64_t kMaxIdlePercent = 99;

// Tells how far each counter has moved since it was last asked about.
class Changes {
 public:
  uint64_t operator()(const StatCounter& counter) {
    const uint64_t now = counter;
    return now - std::exchange(previous_[&counter], now);
  }

 private:
  std::unordered_map<const StatCounter*, uint64_t> previous_;
};

void ReportChanges(const Stats& s, Changes& change, Report* report) {
  report->set_rpccount(change(s.rpc.callsRecd));
  report->set_rpcinbytes(change(s.rpc.bytesRecd));
  report->set_rpcoutbytes(change(s.rpc.bytesSent));
  report->set_diskreadops(change(s.disk.readOps));
  report->set_diskreadkbytes(change(s.disk.readKBytes));
  report->set_diskwriteops(change(s.disk.writeOps));
  report->set_diskwritekbytes(change(s.disk.writeKBytes));

  const uint64_t idle = change(s.cpu.idle), uptime = change(s.cpu.uptime);
  report->set_cpuidle(uptime == 0 ? kMaxIdlePercent
                                  : std::min(idle * 100 / uptime, kMaxIdlePercent));

  uint64_t bytesIn = 0, bytesOut = 0, pktsIn = 0, pktsOut = 0;
  for (size_t i = 0; i < std::size(s.netw.bytesIn) && s.netw.bytesIn[i] != 0; ++i) {
    bytesIn += change(s.netw.bytesIn[i]);
    bytesOut += change(s.netw.bytesOut[i]);
    pktsIn += change(s.netw.pktsIn[i]);
    pktsOut += change(s.netw.pktsOut[i]);
  }
  report->set_networkbytesrecd(bytesIn);
  report->set_networkbytesxmit(bytesOut);
  report->set_pktsin(pktsIn);
  report->set_pktsout(pktsOut);
}

void ReportLevels(const Stats& s, Report* report) {
  report->set_diskcount(s.disk.diskCount);
  report->set_localdiskflags(s.localdisk.flags);
  report->set_cpucount(s.cpu.cpuCount);
  report->set_cpunice(s.cpu.nice);
  report->set_cpusystem(s.cpu.sys);
  report->set_cpuuser(s.cpu.user);
  report->set_memorytotalmb(s.mem.totalMB);
  report->set_memoryusedmb(s.mem.usedMB);
  report->set_memorycached(s.mem.cached);
  report->set_memoryshared(s.mem.shared);
  report->set_memorybuffers(s.mem.buffers);
  report->set_swaptotal(s.mem.swapTotal);
  report->set_swapfree(s.mem.swapFree);
  report->set_ttmapslots(s.tt.totalMapSlots);
  report->set_ttmapused(s.tt.runningMaps);
  report->set_ttreduceslots(s.tt.totalReduceSlots);
  report->set_ttreduceused(s.tt.runningReducers);
  report->set_loadoneperc(s.load.load_one_perc);
  report->set_loadfiveperc(s.load.load_five_perc);
  report->set_procrun(s.load.proc_run);
}

}  // namespace

void FillHeartbeatStats(Stats& segment, Report* report) {
  static std::mutex mutex;
  static NoDestructor<Changes> changes;
  {
    std::lock_guard lock(mutex);
    ReportChanges(segment, *changes, report);
  }
  ReportLevels(segment, report);

  // A client stores nothing for the cluster.
  report->set_servercapacitysizemb(0);
  report->set_serverusedsizemb(0);
  report->set_serveravailablesizemb(0);
  FsAddStats& disks = segment.fsadd;
  disks.servercapacitysizemb = disks.serveravailablesizemb = disks.serverusedsizemb = 0;
  disks.totalvektdisks = disks.faileddisks = 0;

  uint32_t sec, husec;
  GetTime(&sec, &husec);
  report->mutable_servertime()->set_sec(sec);
  report->mutable_servertime()->set_husec(husec);
  if (GTraceSingleThread::debugTraceEnabled_) report->set_debugloglevel(true);
}

}  // namespace vekt::fs
