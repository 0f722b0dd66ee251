#include "file/volume/kv_paging.h"

#include <cerrno>

#include "proto/fileserver.pb.h"

namespace vekt::fs {

KvPage NextKvPage(const KvstoreScanResponse& reply) {
  const bool more = reply.status() == ENOSPC || reply.hasmore();
  if (!reply.has_cookie()) return reply.hasmore() ? KvPage::kLostCookie : KvPage::kLast;
  return more ? KvPage::kMore : KvPage::kLast;
}

}  // namespace vekt::fs
