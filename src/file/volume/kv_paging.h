// Where a scan of a key-value store goes after one page: the one rule of every reader of pages.
#pragma once

namespace vekt::fs {

class KvStoreKey;
class KvstoreScanResponse;

enum class KvPage {
  kLast,        // The range is done.
  kMore,        // The next page starts at the reply's cookie.
  kLostCookie,  // The server says there is more but not where: asking again would repeat a page.
};

// A page that was cut short (ENOSPC) or says it has more goes on at its cookie, taken as a key of
// `range`'s type by NextStartKey, into `*next`; one without a cookie, or a whole one (0 without
// `hasmore`), is the last. A cookie that lacks the key field its type selects names no key, and
// counts as none: taken as it stands it would start the range over from its first key. So is one
// that would name no key of a typed range (a bare number in a range of variable keys), or that
// names `start`, where the page's request began: the same request would bring the same page for
// ever. `*next` is written only for kMore.
KvPage NextKvPage(const KvstoreScanResponse& reply, const KvStoreKey& start,
                  const KvStoreKey& range, KvStoreKey* next);

// Whether `key` carries the key field that its type selects; one without a type names a key by
// either number field.
bool NamesAKey(const KvStoreKey& key);

// Where the page after one with `cookie` (which names a key) starts, in a range whose keys are
// of the type of `range`: the cookie as the server sent it, or, when the server left its type
// out, its number as a key of that type.
KvStoreKey NextStartKey(const KvStoreKey& cookie, const KvStoreKey& range);

}  // namespace vekt::fs
