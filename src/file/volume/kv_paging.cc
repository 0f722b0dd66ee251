#include "file/volume/kv_paging.h"

#include <cerrno>

#include "proto/fileserver.pb.h"

namespace vekt::fs {

bool NamesAKey(const KvStoreKey& key) {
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

KvPage NextKvPage(const KvstoreScanResponse& reply) {
  const bool more = reply.status() == ENOSPC || reply.hasmore();
  if (!reply.has_cookie() || !NamesAKey(reply.cookie())) {
    return reply.hasmore() ? KvPage::kLostCookie : KvPage::kLast;
  }
  return more ? KvPage::kMore : KvPage::kLast;
}

}  // namespace vekt::fs
