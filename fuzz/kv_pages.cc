// The pages of a key-value store's scan as a file server answers them (file/volume `kv_paging.h`,
// the rule of the blocking scan, of the Java scan natives over it and of the embedders' scanner),
// each page as bytes of the wire or laid out with statuses, cookies of any type with or without
// their key field, and entries. A walk asks page after page from where the last one said it goes
// on, from a table's least key or from keys that a Java caller gave as bytes. Whatever arrives, a
// page that goes on names a key of a typed range's type or the cookie's own, and no page sends
// the walk back to where it stood: one that would is refused as a lost cookie, since the same
// request would bring the same page for ever.

#include <cerrno>
#include <string>

#include "file/volume/kv_paging.h"
#include "fuzz/fuzz.h"
#include "proto/fileserver.pb.h"

using namespace vekt::fs;

namespace {

void AKey(FuzzedDataProvider& in, KvStoreKey* key) {
  if (in.ConsumeBool()) key->set_type(static_cast<FSKeyType>(in.ConsumeIntegralInRange(0, 3)));
  if (in.ConsumeBool()) key->set_intkey(in.ConsumeIntegralInRange<uint32_t>(0, 3));
  if (in.ConsumeBool()) key->set_longkey(in.ConsumeIntegralInRange<uint64_t>(0, 5000000000));
  if (in.ConsumeBool()) key->set_varkey(in.ConsumeRandomLengthString(4));
}

KvstoreScanResponse APage(FuzzedDataProvider& in) {
  KvstoreScanResponse page;
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    (void)page.ParsePartialFromString(in.ConsumeRandomLengthString(128));
    return page;
  }
  if (in.ConsumeBool()) page.set_status(in.PickValueInArray({0, ENOSPC, EIO, ENOENT}));
  if (in.ConsumeBool()) page.set_hasmore(in.ConsumeBool());
  if (in.ConsumeIntegralInRange(0, 7) != 0) AKey(in, page.mutable_cookie());
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
    AKey(in, page.add_kvmsg()->mutable_key());
  return page;
}

bool SameKey(const KvStoreKey& a, const KvStoreKey& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A walk starts at the least key of a range of one of the table types, or between two keys
  // that a Java caller handed over as bytes, the range taking the type of the first typed one.
  KvStoreKey start, end;
  if (in.ConsumeIntegralInRange(0, 3) == 0) {
    (void)start.ParsePartialFromString(in.ConsumeRandomLengthString(32));
    (void)end.ParsePartialFromString(in.ConsumeRandomLengthString(32));
  } else {
    const FSKeyType type = in.PickValueInArray({UintKey, LongKey, VarKey});
    start.set_type(type);
    if (type == UintKey) start.set_intkey(0);
    if (type == LongKey) start.set_longkey(0);
    if (type == VarKey) start.set_varkey("");
  }
  const KvStoreKey range = start.has_type() ? start : end;
  for (int pages = 0; pages < 16 && in.remaining_bytes() > 0; ++pages) {
    const KvstoreScanResponse page = APage(in);
    KvStoreKey from;
    const KvPage next = NextKvPage(page, start, range, &from);
    const bool more = page.status() == ENOSPC || page.hasmore();
    if (next == KvPage::kLast) {
      FUZZ_CHECK(!page.hasmore());
      break;
    }
    if (next == KvPage::kLostCookie) {
      FUZZ_CHECK(more);
      break;
    }
    FUZZ_CHECK(more && page.has_cookie() && NamesAKey(page.cookie()));
    FUZZ_CHECK(NamesAKey(from) || !range.has_type());
    if (page.cookie().has_type()) {
      FUZZ_CHECK(SameKey(from, page.cookie()));
    } else {
      FUZZ_CHECK(from.type() == range.type());
      FUZZ_CHECK(SameKey(from, NextStartKey(page.cookie(), range)));
    }
    FUZZ_CHECK(!SameKey(from, start));
    start = from;
  }
  return 0;
}
