// The two names that every directory shows and no server stores: ".dfs_attributes" and
// ".tier_attributes". Their text is the daemon's; their identity and attributes are made here.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "api/fuse/support.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

// Plain integers that dfs_get_inum and tier_get_inum advance through std::atomic_ref. While those
// may run on other threads, any further access to them has to be atomic too.
uint32_t dfs_inum = 0;
uint32_t tier_inum = 0;

namespace {

// Which of the daemon instances of this process the special fids belong to; each has its own
// container id, 2047 down to 2032.
std::atomic<uint32_t> g_libIndex = 0;

// The same in each special fid, so this part tells nothing apart: the container id names the
// daemon instance, and the inode number tells one call's fid from another's.
constexpr uint32_t kSpecialUniq = 0xC0FFEE;
constexpr int32_t kTopSpecialCid = 2047;
constexpr int32_t kLastSpecialCid = 2032;
// Twenty bits: after 1048576 numbers a counter's masked value starts again at 0.
constexpr uint32_t kInumMask = 0xFFFFF;
// A fixed time, so that the entries look the same under every directory and at every lookup.
constexpr time_t kSpecialTime = 1454911765;

// The fid is made first because the attributes are stamped with it. If the attributes then fail,
// *retFid is already filled, so a caller must go by the result and not by the fid.
int Lookup(SpecialEntry kind, hdfsFS fs, FuseFid* pFid, FuseFid* retFid, FuseFileAttr* attr) {
  if (const int err = MakeSpecialFid(kind, retFid); err != 0) return err;
  // Whatever went wrong with the parent, the lookup reports EINVAL; the real number is only in the
  // trace.
  if (special_getattr_ll(fs, pFid, *retFid, attr) != 0) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "Couldn't get childs attribute ");
    return EINVAL;
  }
  return 0;
}

}  // namespace

void vekt::fs::SetLibraryIndex(uint32_t index) { g_libIndex = index; }

int vekt::fs::MakeSpecialFid(SpecialEntry kind, FuseFid* fid) {
  // Index 0 gives 2047 and index 15 gives 2032, the last one allowed; index 16 would give 2031 and
  // is refused below.
  const int32_t cid = kTopSpecialCid - static_cast<int32_t>(g_libIndex.load());
  if (cid < kLastSpecialCid) {
    if (kind == SpecialEntry::kDfs) {
      VEKT_TRACE(LibHdfsApiSupport, Err, "Special(dfs) CID is invalid %d", cid);
    } else {
      VEKT_TRACE(LibHdfsApiSupport, Err, "Special(tier) CID is invalid %d", cid);
    }
    return EINVAL;
  }
  fid->cid = static_cast<uint32_t>(cid);
  // Each call draws a new number, so two lookups of the same name give two different fids. Nothing
  // may rely on a special entry keeping its fid.
  fid->cinum = kind == SpecialEntry::kDfs ? dfs_get_inum() : tier_get_inum();
  fid->uniq = kSpecialUniq;
  if (kind == SpecialEntry::kTier) {
    VEKT_TRACE(LibHdfsApiSupport, Err, "retFid->cinum is %x ", fid->cinum);
  }
  return 0;
}

int vekt::fs::SpecialAttrFromParent(VekClntFileAttr& parent, const FuseFid& child,
                                    FuseFileAttr* attr) {
  // The conversion has to come first: the size below is computed from the chunk size and the
  // compression flag in `attr`, and the later lines overwrite parts of what it wrote.
  if (const int err = ToFuseAttr(parent, FidOf(&child), attr); err != 0) return err;
  struct stat& st = attr->stbuf;
  st.st_size = special_attr_get_size(attr);
  st.st_blksize = 512;
  // The size is at most 20 digits plus 29, far below 512, so the division gives 0 blocks.
  st.st_blocks = st.st_size / 512;
  st.st_nlink = 1;
  // Clears the directory type bit, the sticky bit and the three execute bits, then marks a regular
  // file. A parent of 040755 gives 0100644.
  st.st_mode = (st.st_mode & ~static_cast<mode_t>(041111)) | S_IFREG;
  st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = kSpecialTime;
  return 0;
}

uint32_t dfs_get_inum() { return std::atomic_ref(dfs_inum).fetch_add(1) & kInumMask; }

// The second range starts on the last number of the first: its offset is the mask, not one more.
uint32_t tier_get_inum() {
  // The first call gives 0xFFFFF, the second 0x100000, and the highest number is 0x1FFFFE.
  return (std::atomic_ref(tier_inum).fetch_add(1) & kInumMask) + kInumMask;
}

int special_get_nr_char_in_number(uint64_t number) {
  // Room for the 20 digits of the largest 64-bit number and the NUL. The result of snprintf leaves
  // the NUL out: 268435456 gives 9.
  char text[21];
  return std::snprintf(text, sizeof(text), "%" PRIu64, number);
}

// Computes the length of the entry's text without building it. A chunk size of 268435456 has 9
// digits, which gives 38, or 37 when the file can be compressed. It has to change together with
// the text.
int special_attr_get_size(FuseFileAttr* attr) {
  return special_get_nr_char_in_number(static_cast<uint64_t>(attr->chunkSize)) -
         (attr->canCompress ? 1 : 0) + 29;
}

int special_getattr_ll(hdfsFS fs, FuseFid* pFid, FuseFid childFid, FuseFileAttr* attr) {
  // Taken before anything else can change errno, so that a failed request for the parent can put
  // it back.
  const int before = errno;
  if (attr == nullptr) return VEKT_REFUSE_NUMBER("special_getattr_ll: NULL attributes");
  const int err = kFuseLlErrno.WithClient(fs, [&](VekClient* client) -> int {
    const Fid parent = FidOf(pFid);
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Enter FUSE support lookupattr -- %llu.%llu.%llu",
               VEKT_FID(parent));
    VekClntFileAttr fattr;
    if (const int e = client->GetAttr(parent, &fattr); e != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "lookupattr failed: rpc error %s(%lld) for file %llu.%llu.%llu", STRERROR(e), e,
                 VEKT_FID(parent));
      VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support lookupattr -- %llu.%llu.%llu",
                 VEKT_FID(parent));
      VEKT_TRACE(LibHdfsApiSupport, Err, "get attr for parent %llu.%llu.%llu failed with error %d",
                 VEKT_FID(parent), e);
      // This failure is told by the returned number alone. A failed conversion further down also
      // leaves its number in errno.
      errno = before;
      return e;
    }
    VEKT_TRACE(LibHdfsApiSupport, Debug, " -- Exit FUSE support lookupattr -- %llu.%llu.%llu",
               VEKT_FID(parent));
    // `fattr` is a local copy of the parent's record, so it does no harm that the child's fid is
    // stamped into it.
    if (const int c = SpecialAttrFromParent(fattr, childFid, attr); c != 0) {
      VEKT_TRACE(LibHdfsApiSupport, Err,
                 "%s: Unable to convert FuseFileAttrs for parent fid%llu.%llu.%llu",
                 "special_getattr_ll", VEKT_FID(parent));
      return AlsoInErrno(c);
    }
    return 0;
  });
  return err;
}

int dfs_attr_lookup_ll(hdfsFS fs, FuseFid* pFid, FuseFid* retFid, FuseFileAttr* attr) {
  // Only the two outputs are checked here. A null parent goes on as the fid 0.0.0, by way of
  // FidOf.
  if (retFid == nullptr || attr == nullptr) return VEKT_REFUSE_NUMBER("dfs_attr_lookup_ll: NULL");
  return Lookup(SpecialEntry::kDfs, fs, pFid, retFid, attr);
}

int tier_attr_lookup_ll(hdfsFS fs, FuseFid* pFid, FuseFid* retFid, FuseFileAttr* attr) {
  if (retFid == nullptr || attr == nullptr) return VEKT_REFUSE_NUMBER("tier_attr_lookup_ll: NULL");
  return Lookup(SpecialEntry::kTier, fs, pFid, retFid, attr);
}
