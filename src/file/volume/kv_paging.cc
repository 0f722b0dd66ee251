#include "file/volume/kv_paging.h"

#include <cerrno>
#include <cstdint>
#include <utility>

#include "proto/fileserver.pb.h"

namespace vekt::fs {

bool NamesAKey(const KvStoreKey& key) {
  // A number without a type is read as a number of the range's own type.
  if (!key.has_type()) return key.has_intkey() || key.has_longkey();
  switch (key.type()) {
    case UintKey:
      return key.has_intkey();
    case LongKey:
      return key.has_longkey();
    case VarKey:
      return key.has_varkey();
    default:
      return false;
  }
}

KvStoreKey NextStartKey(const KvStoreKey& cookie, const KvStoreKey& range) {
  if (cookie.has_type()) return cookie;
  const uint64_t number = cookie.has_intkey() ? cookie.intkey() : cookie.longkey();
  KvStoreKey key;
  key.set_type(range.type());
  if (range.type() == LongKey) {
    key.set_longkey(number);
  } else {
    key.set_intkey(static_cast<uint32_t>(number));
  }
  return key;
}

KvPage NextKvPage(const KvstoreScanResponse& reply, const KvStoreKey& start,
                  const KvStoreKey& range, KvStoreKey* next) {
  const bool more = reply.status() == ENOSPC || reply.hasmore();
  if (!reply.has_cookie() || !NamesAKey(reply.cookie())) {
    return reply.hasmore() ? KvPage::kLostCookie : KvPage::kLast;
  }
  if (!more) return KvPage::kLast;
  KvStoreKey from = NextStartKey(reply.cookie(), range);
  // Compared as sent: the next request would carry exactly these bytes as its start key.
  if ((range.has_type() && !NamesAKey(from)) ||
      from.SerializeAsString() == start.SerializeAsString()) {
    return KvPage::kLostCookie;
  }
  *next = std::move(from);
  return KvPage::kMore;
}

}  // namespace vekt::fs
