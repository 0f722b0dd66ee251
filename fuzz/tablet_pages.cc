// What the table service says of a table's tablets (table/tablet): a lookup's tablet with its
// partition split keys, and a listing paged through by `TabletPager`, each page a reply message
// as it comes or laid out from keys of a few byte values (so that they meet, repeat and hold zero
// bytes) and perhaps a status. Whatever arrives, an accepted page lists well-formed ranges whose
// start keys rise over the whole listing and moves on past where it began; a kept tablet holds
// the key it was kept for and its split keys; the cache holds disjoint ranges in key order; the
// full map answers any range from its own entries in order.

#include <cerrno>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "proto/dbserver.pb.h"
#include "table/tablet/full_tablet_map.h"
#include "table/tablet/row_key.h"
#include "table/tablet/tablet_cache.h"
#include "table/tablet/tablet_entry.h"
#include "table/tablet/tablet_pager.h"

using namespace vekt::fs;

namespace {

std::string AKey(FuzzedDataProvider& in) {
  static constexpr char kBytes[] = {'\0', '\x01', 'a', 'm', '\x7f', '\x80', '\xff'};
  std::string key(in.ConsumeIntegralInRange(0, 3), '\0');
  for (char& byte : key) byte = in.PickValueInArray(kBytes);
  return key;
}

void ADesc(FuzzedDataProvider& in, TabletDesc* desc) {
  desc->set_startkey(AKey(in));
  desc->set_endkey(AKey(in));
  if (in.ConsumeBool()) {
    FidMsg* fid = desc->mutable_fid();
    fid->set_cid(in.ConsumeIntegralInRange(0, 3));
    fid->set_cinum(in.ConsumeIntegral<uint32_t>());
    fid->set_uniq(in.ConsumeIntegral<uint32_t>());
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    desc->mutable_runneltimerange()->set_mints(in.ConsumeIntegral<int64_t>());
    desc->mutable_runneltimerange()->set_maxts(in.ConsumeIntegral<int64_t>());
  }
}

int APage(FuzzedDataProvider& in, TabletLookupResponse* page) {
  if (in.remaining_bytes() == 0) return EIO;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    return page->ParsePartialFromString(in.ConsumeRandomLengthString(256)) ? 0 : EBADMSG;
  }
  if (in.ConsumeIntegralInRange(0, 15) == 0) page->set_status(in.PickValueInArray({2, 5, 116}));
  page->set_version(in.ConsumeIntegral<uint32_t>());
  for (int n = in.ConsumeIntegralInRange(0, 5); n > 0; --n) ADesc(in, page->add_desc());
  return 0;
}

// A listing to its end, or to the first refused page.
std::vector<TabletDesc> List(FuzzedDataProvider& in) {
  std::vector<TabletDesc> listed;
  TabletPager pager([&in](std::string_view, TabletLookupResponse* page) { return APage(in, page); },
                    AKey(in));
  TabletLookupResponse page;
  std::string from;
  for (int pages = 0; !pager.done() && pages < 16; ++pages) {
    if (pager.Next(&page) != 0) {
      FUZZ_CHECK(pager.done());
      break;
    }
    FUZZ_CHECK(page.desc_size() > 0);
    for (const TabletDesc& desc : page.desc()) {
      FUZZ_CHECK(RangeWellFormed(desc.startkey(), desc.endkey()));
      if (!listed.empty()) FUZZ_CHECK(CompareKeys(listed.back().startkey(), desc.startkey()) < 0);
      listed.push_back(desc);
    }
    const std::string& end = page.desc(page.desc_size() - 1).endkey();
    FUZZ_CHECK(end.empty() == pager.done());
  }
  return listed;
}

void CheckTablet(FuzzedDataProvider& in, const TabletDesc& desc) {
  TabletEntry tablet;
  if (tablet.set_fields(desc) != 0) {
    FUZZ_CHECK(!RangeWellFormed(desc.startkey(), desc.endkey()));
    return;
  }
  FUZZ_CHECK(tablet.Holds(desc.startkey()));
  std::vector<std::string> splits;
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) splits.push_back(AKey(in));
  if (tablet.SetPartitionStartKeys(splits) != 0) {
    FUZZ_CHECK(!tablet.hasPartitions());
    return;
  }
  for (size_t i = 0; i < splits.size(); ++i) {
    FUZZ_CHECK(tablet.Holds(splits[i]));
    if (i > 0) FUZZ_CHECK(CompareKeys(splits[i - 1], splits[i]) < 0);
  }
  // A partition ends above every key in it, or with the table; below the tablet, the tablet is
  // next.
  const std::string key = AKey(in);
  if (!tablet.Holds(key) && CompareKeys(key, tablet.startKey()) > 0) return;
  const std::string_view max = tablet.getPartnMax(key);
  FUZZ_CHECK(CompareKeys(key, max) < 0 || (max.empty() && tablet.endKey().empty()));
}

void CheckCache(FuzzedDataProvider& in, const std::vector<TabletDesc>& descs) {
  TabletCache cache(in.ConsumeIntegralInRange(0, 6));
  TabletSet set(cache, "fuzz");
  for (const TabletDesc& desc : descs) {
    TabletEntry tablet;
    if (tablet.set_fields(desc) == 0) cache.Add(set, tablet);
  }
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    const std::string key = AKey(in);
    TabletDesc desc;
    ADesc(in, &desc);
    TabletEntry found;
    const int err = cache.GetTabletEntry(
        set, key, &found, [&desc](TabletEntry* fresh) { return fresh->set_fields(desc); });
    if (err == 0) FUZZ_CHECK(found.Holds(key));
  }
  const std::vector<TabletEntry> held = cache.Entries(set);
  for (size_t i = 0; i < held.size(); ++i) {
    FUZZ_CHECK(RangeWellFormed(held[i].startKey(), held[i].endKey()));
    if (i == 0) continue;
    const TabletEntry& before = held[i - 1];
    FUZZ_CHECK(!before.endKey().empty() && CompareKeys(before.endKey(), held[i].startKey()) <= 0);
  }
}

void CheckFullMap(FuzzedDataProvider& in, const std::vector<TabletDesc>& listed) {
  FullTabletMap map;
  for (const TabletDesc& desc : listed) {
    map.entries.push_back({desc.startkey(), desc.has_fid() ? Fid(desc.fid()) : Fid()});
  }
  TabletLookupResponse reply;
  const std::string start = AKey(in), end = AKey(in);
  map.FillFromCache(start, end, &reply);
  FUZZ_CHECK(reply.numtotaltablets() == map.entries.size());
  FUZZ_CHECK(static_cast<size_t>(reply.desc_size()) <= map.entries.size());
  for (int i = 1; i < reply.desc_size(); ++i) {
    FUZZ_CHECK(CompareKeys(reply.desc(i - 1).startkey(), reply.desc(i).startkey()) < 0);
    FUZZ_CHECK(reply.desc(i - 1).endkey() == reply.desc(i).startkey());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    // A lookup: the first tablet of the reply, as the client takes it.
    TabletLookupResponse reply;
    if (APage(in, &reply) != 0 || reply.desc_size() == 0) return 0;
    CheckTablet(in, reply.desc(0));
    CheckCache(in, {reply.desc().begin(), reply.desc().end()});
    return 0;
  }
  const std::vector<TabletDesc> listed = List(in);
  CheckCache(in, listed);
  CheckFullMap(in, listed);
  return 0;
}
