// The cloud SDK's layouts of offloaded clusters, as a direct read of an erasure-coded tier takes
// them (tier/direct `direct_locations.h`): a file server's cluster scan, the VCD-map entries read
// for its purged clusters and, for each entry, what the SDK answers, all with counts, indices,
// lengths and offsets of any value. Whatever arrives, the lookups cover each purged cluster of the
// window once, the SDK is asked only for a key that it can read, and a layout is taken only when
// every fragment of it lies within its VCD; else the window fails.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "proto/ferrygateway.pb.h"
#include "proto/fileserver.pb.h"
#include "proto/vcdmap.pb.h"
#include "tier/direct/direct_locations.h"
#include "tier/direct/vcd_map_entry.h"

namespace {

using namespace vekt::fs;  // NOLINT: the target is all about the direct lookups.

// What the SDK of this input answers, and what it was asked.
struct Sdk {
  FuzzedDataProvider* in = nullptr;
  struct Asked {
    std::string key;
    uint32_t offset, length;
  };
  std::vector<Asked> asked;
  std::vector<VcdLoc> answered;  // Of the calls that returned 0.
};
int Locate(void* ecClient, const char* objectKey, uint32_t offset, uint32_t length,
           VcdLoc* result) {
  Sdk& sdk = *static_cast<Sdk*>(ecClient);
  FuzzedDataProvider& in = *sdk.in;
  // The key is read as the C string that it must be, within its buffer.
  const size_t keyLength = strnlen(objectKey, kObjectKeyBufLen);
  FUZZ_CHECK(keyLength < kObjectKeyBufLen);
  sdk.asked.push_back({std::string(objectKey, keyLength), offset, length});
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.PickValueInArray({EIO, ENOENT, EAGAIN});
  // Any count and any fragment: the SDK is another maker's library.
  result->numFrags = in.ConsumeIntegral<uint8_t>() % (in.ConsumeBool() ? 3 : 256);
  for (VcdLocFrag& frag : result->frags) {
    frag.fid = {in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>(),
                in.ConsumeIntegral<uint32_t>()};
    frag.off = in.ConsumeIntegral<uint64_t>();
    // Mostly within the VCD, which the library must take; now and then any value.
    const int32_t most = static_cast<int32_t>(std::clamp<uint32_t>(length, 1, INT32_MAX));
    frag.len = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(1, most)
                                : in.ConsumeIntegral<int32_t>();
    frag.cookie = in.ConsumeIntegral<uint64_t>();
  }
  result->isCorrupted = in.ConsumeIntegralInRange(0, 7) == 0;
  sdk.answered.push_back(*result);
  return 0;
}

void BuildScan(FuzzedDataProvider& in, uint32_t first, ScanFileClustersResponse* scan) {
  uint64_t cycle = in.ConsumeIntegral<uint64_t>();
  uint64_t seq = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : 0;
  for (int c = in.ConsumeIntegralInRange(0, 40); c > 0; --c) {
    auto& cluster = *scan->add_clusters();
    cluster.set_idx(in.ConsumeBool() ? first + static_cast<uint32_t>(scan->clusters_size() - 1)
                                     : in.ConsumeIntegral<uint32_t>());
    cluster.set_purged(in.ConsumeBool());
    // Mostly the next id of the run, so that runs form; now and then another.
    if (in.ConsumeIntegralInRange(0, 3) == 0) cycle = in.ConsumeIntegral<uint64_t>();
    seq = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegral<uint64_t>() : seq + 1;
    if (in.ConsumeIntegralInRange(0, 15) != 0) {
      cluster.mutable_lvcdid()->set_cycleid(cycle);
      cluster.mutable_lvcdid()->set_seqnum(seq);
    }
  }
}

void BuildEntry(FuzzedDataProvider& in, VcdMapEntry* entry) {
  entry->exists = in.ConsumeIntegralInRange(0, 7) != 0;
  auto& val = entry->entryVal;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    (void)val.ParsePartialFromString(in.ConsumeRandomLengthString(64));
    return;
  }
  auto& object = *val.mutable_objectid();
  object.set_id(in.ConsumeIntegralInRange(0, 7) == 0 ? 0 : in.ConsumeIntegral<uint64_t>());
  object.set_cloudid(in.ConsumeIntegralInRange(0, 15) == 0
                         ? std::string(in.ConsumeIntegralInRange<size_t>(250, 300), 'k')
                         : in.ConsumeRandomLengthString(24));
  val.set_offset(in.ConsumeIntegral<uint32_t>());
  val.set_len(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 70000)
                               : in.ConsumeIntegral<uint32_t>());
}

// The reply's positions that the window's lookups must cover, in reply order.
std::vector<int> PurgedInWindow(const ScanFileClustersResponse& scan, uint32_t final) {
  std::vector<int> purged;
  for (int i = 0; i < scan.clusters_size(); ++i) {
    if (scan.clusters(i).idx() > final) break;
    if (scan.clusters(i).purged()) purged.push_back(i);
  }
  return purged;
}

void CheckPlan(const ScanFileClustersResponse& scan, const VcdMapPlan& plan,
               const std::vector<int>& purged) {
  FUZZ_CHECK(plan.offloaded.size() == purged.size());
  std::vector<int> covered(plan.offloaded.size(), 0);
  for (const auto& [first, last] : plan.ranges) {
    FUZZ_CHECK(0 <= first && first < last && static_cast<size_t>(last) < plan.offloaded.size());
    for (int k = first; k <= last; ++k) {
      ++covered[k];
      if (k == first) continue;
      const LocalVcdidMsg& prev = *plan.offloaded[k - 1].lVcdid;
      const LocalVcdidMsg& next = *plan.offloaded[k].lVcdid;
      FUZZ_CHECK(next.cycleid() == prev.cycleid() && next.seqnum() == prev.seqnum() + 1);
    }
  }
  size_t single = 0;
  for (size_t k = 0; k < plan.offloaded.size(); ++k) {
    FUZZ_CHECK(plan.offloaded[k].clstRespIdx == purged[k]);
    FUZZ_CHECK(plan.offloaded[k].lVcdid == &scan.clusters(purged[k]).lvcdid());
    if (covered[k] == 0) {
      FUZZ_CHECK(single < plan.singles.size() && plan.singles[single++] == purged[k]);
    }
    FUZZ_CHECK(covered[k] <= 1);
  }
  FUZZ_CHECK(single == plan.singles.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint32_t clusterIdx = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 64)
                                               : in.ConsumeIntegral<uint32_t>();
  // A window holds at least one cluster, as every caller asks.
  const uint32_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 16)
                                          : in.ConsumeIntegralInRange<uint32_t>(1, UINT32_MAX);
  const uint32_t final = clusterIdx + count - 1;
  ScanFileClustersResponse scan;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    (void)scan.ParsePartialFromString(in.ConsumeRandomLengthString(256));
  } else {
    BuildScan(in, clusterIdx, &scan);
  }
  const std::vector<int> purged = PurgedInWindow(scan, final);
  CheckPlan(scan, PlanVcdMapLookups(scan, clusterIdx, count), purged);

  std::vector<VcdMapEntry> entries(
      in.ConsumeIntegralInRange(0, 15) == 0
          ? in.ConsumeIntegralInRange<size_t>(0, static_cast<size_t>(scan.clusters_size()))
          : static_cast<size_t>(scan.clusters_size()));
  for (VcdMapEntry& entry : entries) BuildEntry(in, &entry);

  Sdk sdk{.in = &in};
  ferrygateway::GetVcdLocationsResponse out;
  const int err =
      LocateOffloadedClusters(scan, clusterIdx, count, entries,
                              in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : Locate, &sdk, &out);

  // Locations come in reply order, one per purged cluster that was dealt with; the SDK heard of
  // each entry as it stands, with a key shorter than its buffer.
  FUZZ_CHECK(static_cast<size_t>(out.vcdlocationinfo_size()) <= purged.size());
  FUZZ_CHECK(sdk.asked.size() <= purged.size());
  size_t asked = 0, answered = 0;
  for (int n = 0; n < out.vcdlocationinfo_size(); ++n) {
    const int i = purged[n];
    FUZZ_CHECK(static_cast<size_t>(i) < entries.size() && entries[i].exists);
    const ferrygateway::ClVcdMapEntryVal& val = entries[i].entryVal;
    const ferrygateway::VcdLocationInfo& info = out.vcdlocationinfo(n);
    if (val.objectid().id() == 0) {
      FUZZ_CHECK(info.isvcdcorrupted() && !info.has_firstfrag() && !info.has_lastfrag());
      continue;
    }
    FUZZ_CHECK(asked < sdk.asked.size());
    const Sdk::Asked& question = sdk.asked[asked++];
    FUZZ_CHECK(question.key == val.objectid().cloudid());
    FUZZ_CHECK(question.offset == val.offset() && question.length == val.len());
    FUZZ_CHECK(answered < sdk.answered.size());
    const VcdLoc& layout = sdk.answered[answered++];
    if (layout.isCorrupted) {
      FUZZ_CHECK(info.isvcdcorrupted() && !info.has_firstfrag() && !info.has_lastfrag());
      continue;
    }
    FUZZ_CHECK(layout.numFrags <= 2);
    FUZZ_CHECK(info.has_firstfrag() == (layout.numFrags >= 1));
    FUZZ_CHECK(info.has_lastfrag() == (layout.numFrags == 2));
    for (int k = 0; k < layout.numFrags; ++k) {
      const ferrygateway::VcdLocationFragment& frag = k == 0 ? info.firstfrag() : info.lastfrag();
      FUZZ_CHECK(frag.length() > 0 && frag.length() <= val.len());
      FUZZ_CHECK(frag.length() == static_cast<uint32_t>(layout.frags[k].len));
      FUZZ_CHECK(frag.offset() == layout.frags[k].off);
      FUZZ_CHECK(frag.fid().cid() == layout.frags[k].fid.cid &&
                 frag.fid().cinum() == layout.frags[k].fid.cinum &&
                 frag.fid().uniq() == layout.frags[k].fid.uniq);
    }
  }
  if (err == 0) {
    // Every purged cluster of the window has its location.
    FUZZ_CHECK(static_cast<size_t>(out.vcdlocationinfo_size()) == purged.size());
  } else {
    FUZZ_CHECK(static_cast<size_t>(out.vcdlocationinfo_size()) < purged.size());
  }
  return 0;
}
