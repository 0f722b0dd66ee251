/*
 * Sends advice to have parts of backend files brought in early, as coroutines that suspend where a
 * thread would wait. TieredFragAdvise admits the request, fetches the backend file's attributes,
 * opens its inode, sends the advice and lets the inode go; each step needs the one before it, and
 * a refusal to admit or open ends it early. The outcome travels through `*result`, since the
 * coroutine itself ends with 0. TieredStripeletAdvise wraps it for callers that need no outcome.
 */
#include "tier/readahead/fragment_advice.h"

#include <cerrno>

#include "file/async/async_attributes.h"
#include "file/inode/file_attr.h"
#include "file/inode/inode.h"
#include "file/inode/inode_ref.h"
#include "file/inode/inode_tab.h"
#include "proto/fileserver.pb.h"
#include "tier/read/fragment_reads.h"
#include "tier/tokens/tier_state.h"
#include "tier/tokens/token_layout.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// The last hold of an inode may have to flush it, which waits: off the work queues.
Async LetBackendGo(InodeRef& hold) {
  // TryReset gives the hold back at once where it can. The lambda may take `hold` by reference
  // because this coroutine stays suspended until the lambda has run.
  if (!hold.TryReset()) {
    (void)co_await BlockingEnd([&] {
      hold.reset();
      return 0;
    });
  }
  co_return 0;
}

}  // namespace

Async AsyncFragmentAdvice::TieredFragAdvise(Inode& inode, FidMsg fid, uint64_t raOffset,
                                            uint32_t raLength, const std::string* accessToken,
                                            uint64_t tokenExpiryTime, uint64_t ecStripeletSize,
                                            int* result) {
  // One description serves Admit, the attribute options and Open, so that the three agree on the
  // request. The offline set belongs to the file being read, not to the backend file.
  const BackendOpen open{.caller = "TieredFragAdvise",
                         .afterAttrs = "GetAttrDone",
                         .isAdvice = true,
                         .isECTier = ecStripeletSize != 0,
                         .fid = fid,
                         .ecStripeletSize = ecStripeletSize,
                         .offline = TierState::Of(inode).offlineCids()};
  if ((*result = open.Admit(raOffset, raLength)) != 0) co_return 0;
  VEKT_TRACE(Client, Debug, ">TieredFragAdvise fid %llu.%llu.%llu offset %llu length %u",
             VEKT_FID(fid), raOffset, raLength);
  VekClntFileAttr fattr;
  InodeRef backend;
  const int attrErr = co_await attrs_.GetAttrAsync(Fid(fid), &fattr, open.attrOptions());
  // Open is given the lookup's error as well, so a failed lookup and a file that cannot be opened
  // leave by the same way.
  if ((*result = open.Open(attrErr, fattr, inodes_, &backend)) != 0) co_return 0;
  int err = co_await advice_.AdviseFile(*backend, ADVISE_FILE_WILLNEED, raOffset, raLength,
                                        /*adviseFid=*/true, accessToken, tokenExpiryTime);
  // A positive error is turned negative, 5 into -5, because the test below and the one in
  // TieredStripeletAdvise look only for values under zero.
  if (err > 0) err = -err;
  if (err < 0) {
    VEKT_TRACE(Client, Debug,
               "%s: AdviseFile failed for backend fid %llu.%llu.%llu offset %llu length %u err %d",
               "AdviseFileDone", VEKT_FID(fid), raOffset, raLength, err);
  }
  // Closed before the caller hears of it.
  (void)co_await LetBackendGo(backend);
  VEKT_TRACE(Client, Debug, "<TieredFragAdvise fid %llu.%llu.%llu offset %llu length %u err %d",
             VEKT_FID(fid), raOffset, raLength, err);
  *result = err;
  co_return 0;
}

// `raLength` is narrowed to 32 bits for the advice, so a stripelet's length must fit in them.
Async AsyncFragmentAdvice::TieredStripeletAdvise(Inode& inode, FidMsg fid, uint64_t raOffset,
                                                 uint64_t raLength, uint64_t ecStripeletSize) {
  int err = 0;
  (void)co_await TieredFragAdvise(inode, fid, raOffset, static_cast<uint32_t>(raLength), nullptr, 0,
                                  ecStripeletSize, &err);
  if (err < 0) {
    VEKT_TRACE(Client, Debug,
               "%s: TieredFragAdvise failed for backend fid %llu.%llu.%llu offset %llu length %u "
               "err %d",
               "FragAdviseDone", VEKT_FID(fid), raOffset, static_cast<uint32_t>(raLength), err);
  }
  co_return 0;
}

}  // namespace vekt::fs
