// Reading a piece's tokens fragment by fragment: offloaded fragments from their backend files of
// the erasure-coded tier or through the gateway, clusters still in the chunk from the chunk itself;
// and the advice that warms a backend fragment ahead of a read.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "file/path/attr_reader.h"
#include "tier/tokens/stripelet_token.h"

namespace vekt::fs {

class AttrReader;
class FileReader;
class GatewayReads;
class Inode;
class InodeRef;
class InodeTab;
class OfflineCidCache;

// The first steps of every use of a backend file, the fragment reads' and the advice's of both
// drivers. A container marked offline is not asked at all. The backend's attributes come next,
// read by the caller with attrOptions(): an error marks its container offline, so that the
// fragments after it go to the gateway unasked; on an erasure-coded tier a stripelet shorter than
// its size is refused before any read; and the backend's inode is made from them.
struct BackendOpen {
  // For the traces: whose they are before the attributes' read and after it, and whether the
  // advice's own texts apply.
  const char* caller;
  const char* afterAttrs;
  bool isAdvice;
  // An erasure-coded tier: its attributes are read on the soft mount's terms, and a stripelet
  // shorter than `ecStripeletSize` is refused.
  bool isECTier;
  const FidMsg& fid;
  uint64_t ecStripeletSize;
  OfflineCidCache& offline;

  // -ENODEV for a container marked offline, else 0. `offset` and `length` are for the trace.
  [[nodiscard]] int Admit(uint64_t offset, uint64_t length) const;
  GetAttrOptions attrOptions() const { return {.forceSoftMount = isECTier}; }
  // After the attributes' read, which ended with `attrErr`: 0 with `*backend` held, else a
  // negated errno.
  [[nodiscard]] int Open(int attrErr, const VekClntFileAttr& fattr, InodeTab& inodes,
                         InodeRef* backend) const;
};

// One fragment that the walk wants read: `length` bytes at `offset` of `frag->fid` into `window`.
struct FragmentStep {
  size_t tokenIdx = 0;
  int fragIdx = 0;
  const StripeletTokenFrag* frag = nullptr;
  uint64_t offset = 0;
  uint32_t length = 0;
  // Of those, the bytes that the output needs: a fragment of the chunk itself may end where the
  // file does, inside the widened range's last block.
  uint32_t needed = 0;
  bool isOffloaded = false;
  bool isDirect = false;  // Its token's clusters were located without the gateway.
  std::span<iovec> window;

  // The access token of a backend read of it: none for bytes still in the chunk, nor for a token
  // located without the gateway, whose fragments are read as the reader.
  const std::string* accessToken() const {
    return isOffloaded && !isDirect ? &frag->token : nullptr;
  }
};

struct GatewayDataRead;
// The gateway's read of an offloaded step of a walk over `tokens` of chunk `fid`: by its VCD
// ranges for a token located without the gateway, else by the fragment's access token.
GatewayDataRead GatewayReadOf(const FidMsg& fid, std::span<const StripeletTokenParam> tokens,
                              const FragmentStep& step, std::span<const iovec> cipherIov);

// The walk over a piece's tokens, free of I/O: which fragment is read next and into which bytes,
// and what its outcome does to the tokens. The blocking reader below runs it, and the
// asynchronous reader can.
//
// Offloaded data lands in `dest` (the stored bytes back to back, as TieredDataProcess reads them),
// data still in the chunk in `final`, the piece's output, at its place among the blocks. A merged
// token is not read: its bytes were folded into the fragment before it. A failed fragment does not
// stop the walk; its token keeps the error, so that a later strategy can mend just those.
class FragmentWalk {
 public:
  // `finalEnd` is where the output's meaningful bytes end in `final`.
  FragmentWalk(std::span<StripeletTokenParam> tokens, std::span<const iovec> dest,
               std::span<const iovec> final, uint64_t finalEnd, bool errTokensOnly)
      : tokens_(tokens),
        dest_(dest),
        final_(final),
        finalEnd_(finalEnd),
        errTokensOnly_(errTokensOnly) {}

  // The next fragment to read; false once every token is done.
  bool Next(FragmentStep* step);
  // The outcome of the last step: bytes read or a negated errno.
  void Done(int result);

  // Bytes accounted over the whole range, holes and failed fragments included.
  int bytesRead() const { return static_cast<int>(bytesRead_); }
  // 0, or the error of the last fragment that failed.
  int result() const { return retErr_; }

 private:
  void BeginToken();
  void EndToken();
  void Fail(int err);

  std::span<StripeletTokenParam> tokens_;
  std::span<const iovec> dest_;
  std::span<const iovec> final_;
  const uint64_t finalEnd_;
  const bool errTokensOnly_;
  size_t t_ = 0;
  int f_ = 0;
  bool inToken_ = false;
  bool skipToken_ = false;
  uint64_t bytesRead_ = 0;
  uint64_t logicalBytesRead_ = 0;  // Output bytes of the tokens before t_.
  int retErr_ = 0;
  std::vector<iovec> window_;
};

struct TieredDataReadOptions {
  uint64_t finalEnd = 0;  // As FragmentWalk's.
  bool forceCRCCheck = false;
  bool errTokensOnly = false;
  bool readFromGW = false;
  uint64_t ecStripeletSize = 0;  // 0: not an erasure-coded tier.
};

struct ReadArgs;

// One backend fragment's read, either driver's: what the data path is asked, and what its outcome
// means. Free of I/O.
struct FragmentRead {
  // The data path's read of `window`'s `reqLength` bytes at `startOff` of the backend inode.
  ReadArgs Args(Inode* backend, uint32_t* postAttrLBlocks) const;
  // The result of that read, which ended with `r`: the bytes, or a negated errno (see
  // FragmentReads::TieredFragRead).
  [[nodiscard]] int Finish(int r, uint32_t postAttrLBlocks) const;

  FidMsg fid;
  uint64_t startOff = 0;
  uint32_t reqLength = 0;
  std::span<iovec> window;
  bool* peof = nullptr;
  uint64_t* plBytesRead = nullptr;
  bool skipCRCCheck = false;
  const std::string* accessToken = nullptr;
  uint64_t tokenExpiryTime = 0;
  bool isECTier = false;
  uint64_t ecStripeletSize = 0;
};

// The blocking side. Thread-safe; never on a dispatch or RPC thread.
class FragmentReads {
 public:
  FragmentReads(AttrReader& attrs, InodeTab& inodes, FileReader& reader, GatewayReads& gateway)
      : attrs_(attrs), inodes_(inodes), reader_(reader), gateway_(gateway) {}

  // Reads every fragment of `tokens`, of chunk `fid` of the held `inode`. -EFAULT at once when a
  // backend read reaches the end of its file or a partial stripelet; else 0 or the last error.
  [[nodiscard]] int TieredDataRead(Inode& inode, const FidMsg& fid,
                                   std::span<StripeletTokenParam> tokens,
                                   std::span<const iovec> dest, std::span<const iovec> final,
                                   std::span<const iovec> cipherIov, int* bytesRead, bool* peof,
                                   uint64_t* plBytesRead, const TieredDataReadOptions& options);

  // Reads exactly `window`'s `reqLength` bytes at `startOff` of the backend file `fid`, with the
  // access token if one is given. -ENODEV for a container marked offline, whose mark a failed
  // attribute read sets; -ENOENT for an erasure-coded file smaller than a stripelet; -EFAULT for a
  // partial stripelet or a file that ends before the fragment; -EIO for another short read.
  [[nodiscard]] int TieredFragRead(Inode& inode, const FidMsg& fid, uint64_t startOff,
                                   uint32_t reqLength, std::span<iovec> window, bool* peof,
                                   uint64_t* plBytesRead, bool skipCRCCheck,
                                   const std::string* accessToken, uint64_t tokenExpiryTime,
                                   bool isECTier, uint64_t ecStripeletSize);
  // The same for bytes of the chunk itself, of which only the first `needed` must be there: the
  // rest of the window, past the end of the file, becomes zeros.
  [[nodiscard]] int ReadChunkFragment(Inode& inode, const FidMsg& fid, uint64_t startOff,
                                      uint32_t reqLength, uint32_t needed, std::span<iovec> window,
                                      bool* peof, uint64_t* plBytesRead);

 private:
  AttrReader& attrs_;
  InodeTab& inodes_;
  FileReader& reader_;
  GatewayReads& gateway_;
};

}  // namespace vekt::fs
