/*
 * Moves whole clusters of a file's extents out to stripelet objects and back. Offload packs a
 * cluster block by block onto the end of a byte string, the VCD, cuts that string into stripelets,
 * keeps a second copy of it in the store, and punches the clusters out of the file.
 * RecallForChange undoes this for the clusters that a change touches, and goes by the file's size
 * before the change. The record and the copy are both keyed by the extent's holder, and all
 * offsets in the record count from the start of the VCD. The tokens at the end are bar-separated
 * text, read back by field position.
 */
#include "minicluster/model/tier_data.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "minicluster/model/block_codec.h"
#include "minicluster/model/catalog.h"
#include "minicluster/model/file_data.h"
#include "minicluster/model/inodes.h"
#include "minicluster/store/keys.h"

namespace vekt::fs::minicluster {
namespace {

constexpr uint64_t kBlocksPerCluster = kTierClusterSize / kBlockSize;
// Stripelets are full to their end, so that none looks partial.
constexpr char kStripeletFill = '\xEE';

// The clusters of `extent`'s object that [begin, end) of the file touches.
std::pair<uint64_t, uint64_t> ClustersIn(const Extent& extent, uint64_t begin, uint64_t end) {
  // Both bounds count from extent.base, and the result is half open: the start rounds down, the
  // end rounds up. With clusters of C bytes, a range from C + 1 to 2C + 1 past the base gives {1,
  // 3}, clusters 1 and 2. The subtraction is unsigned, so the range must not start below the base.
  const uint64_t from = std::max(begin, extent.begin) - extent.base;
  const uint64_t to = std::min(end, extent.end) - extent.base;
  return {from / kTierClusterSize, (to + kTierClusterSize - 1) / kTierClusterSize};
}

// A holder without a copy gives an empty string, so its first cluster lands at VCD offset 0.
std::string LoadTierCopy(const Txn& txn, const FidMsg& holder) {
  return std::string(txn.Get(KeyOf(holder, Facet::kTierCopy)).value_or(std::string_view()));
}

void SaveTierCopy(Txn& txn, const FidMsg& holder, std::string_view vcd) {
  txn.Put(KeyOf(holder, Facet::kTierCopy), vcd);
}

// Writes the whole VCD again from its first byte, reusing the stripelets that the record has and
// adding ids for the rest. The record is changed here, so it must be saved afterwards. The
// stripelet size must not be zero.
void WriteStripelets(Txn& txn, TierDataRecord& record, const std::string& vcd, const FidMsg& holder,
                     const NewStripelet& newStripelet) {
  const uint64_t size = record.stripeletsize();
  // Rounds up: 250 bytes in stripelets of 100 need 3, the last with 50 bytes of data and 50 of
  // fill.
  const size_t needed = (vcd.size() + size - 1) / size;
  for (size_t k = 0; k < needed; ++k) {
    if (static_cast<int>(k) >= record.stripelets_size()) {
      *record.add_stripelets() = newStripelet(txn, holder, k).fid();
    }
    std::string bytes = vcd.substr(k * size, size);
    bytes.resize(size, kStripeletFill);
    Inode stripelet = LoadInode(txn, record.stripelets(static_cast<int>(k)));
    ReplaceContents(txn, stripelet, bytes);
    Save(txn, stripelet);
  }
}

// Appends one cluster to the VCD and its description to the record. It reads the blocks through
// the file, so it has to run before the hole is punched.
void OffloadCluster(const Txn& txn, const Inode& file, const Extent& extent, uint64_t idx,
                    FileCompressionType ctype, TierDataRecord& record, std::string& vcd) {
  TierClusterRecord cluster;
  cluster.set_idx(idx);
  // With FCT_OFF each block is stored plain and marked so. The type recorded here is looked at
  // only for blocks marked compressed.
  cluster.set_ctype(ctype == FCT_OFF ? FCT_LZ4 : ctype);
  cluster.set_vcdoffset(vcd.size());
  std::string stored;
  // A block kept in the store's block files is read into `kept`; it expands into `buffer`, apart,
  // as a decompression cannot write over its own input.
  BlockBuffer kept;
  BlockBuffer buffer;
  for (uint64_t b = 0; b < kBlocksPerCluster; ++b) {
    const uint64_t offset = extent.base + idx * kTierClusterSize + b * kBlockSize;
    // Starts as zeros, so a hole, a short block or one past the file's end still makes a full
    // block. Each cluster thus has the same number of blocks, and a block's place in the list
    // gives its file offset.
    std::string plain(kBlockSize, '\0');
    if (offset < file.attr().size() && offset < extent.end) {
      const std::string_view bytes = Expand(LoadBlock(txn, extent, offset, kept), buffer);
      std::copy_n(bytes.data(), std::min<size_t>(bytes.size(), kBlockSize), plain.data());
    }
    const std::optional<std::string> packed =
        ctype == FCT_OFF ? std::nullopt : Deflate(ctype, plain);
    const std::string& form = packed ? *packed : plain;
    TierClusterRecord::Block& block = *cluster.add_blocks();
    block.set_compressed(packed.has_value());
    block.set_clen(static_cast<uint32_t>(form.size()));
    // Taken over the stored form, so bytes can be checked without expanding them.
    block.set_crc(XorOfWords(form));
    stored += form;
  }
  cluster.set_storedlength(static_cast<uint32_t>(stored.size()));
  vcd += stored;
  *record.add_clusters() = std::move(cluster);
}

// The stored bytes of an offloaded cluster, which must check out against its record.
std::string StoredCluster(const Txn& txn, const FidMsg& holder, const TierDataRecord& record,
                          const TierClusterRecord& cluster) {
  const uint64_t offset = cluster.vcdoffset(), length = cluster.storedlength();
  // The stripelets are tried first, and the copy only if they come up short or fail the checksums.
  std::string stored = TierVcdBytes(txn, record, offset, length);
  if (stored.size() != length || !VcdBytesCheck(record, offset, stored)) {
    stored = CopyVcdBytes(txn, holder, offset, length);
  }
  // The length is tested as well because VcdBytesCheck passes over blocks that the bytes do not
  // wholly contain: an empty string would pass it.
  Require(stored.size() == length && VcdBytesCheck(record, offset, stored), EIO);
  return stored;
}

// Writes back the blocks of `cluster` that hold data and do not lie wholly in [begin, end).
void RecallCluster(Txn& txn, Inode& file, const Extent& extent, const TierClusterRecord& cluster,
                   std::string_view stored, uint64_t begin, uint64_t end) {
  const uint64_t limit = std::min(extent.end, file.attr().size());
  BlockBuffer plain;
  uint64_t at = extent.base + cluster.idx() * kTierClusterSize;
  for (const TierClusterRecord::Block& block : cluster.blocks()) {
    const std::string_view form = stored.substr(0, block.clen());
    // The forms lie back to back without offsets of their own, so each is taken off the front even
    // when its block is not written back.
    stored.remove_prefix(form.size());
    if (at >= limit) break;
    const uint64_t blockEnd = std::min(at + kBlockSize, limit);
    // A block that the change covers entirely is about to be replaced and is skipped. The last
    // block counts as ending at the limit, not at its full size.
    if (at < begin || blockEnd > end) {
      if (block.compressed()) {
        Require(Inflate(cluster.ctype(), form, plain.data(), kBlockSize), EIO);
      } else {
        Require(form.size() == kBlockSize, EIO);
        std::copy_n(form.data(), kBlockSize, plain.data());
      }
      const std::string_view bytes(plain.data(), blockEnd - at);
      // A hole when it was offloaded stays one.
      if (bytes.find_first_not_of('\0') != std::string_view::npos) {
        WriteBlock(txn, file, extent, at, {FCT_OFF, bytes});
      }
    }
    at += kBlockSize;
  }
}

void Corrupt(const TierDataRecord& record, std::string& stripeletBytes, uint64_t k,
             const TierClusterRecord& cluster, std::string* copy) {
  // Picks the middle of the first block's stored form. With vcdoffset 1000, clen 400 and
  // stripelets of 512, that is VCD byte 1200: byte 176 of stripelet 2.
  const uint64_t at = cluster.vcdoffset() + cluster.blocks(0).clen() / 2;
  // Damage done twice stays damage.
  if (at / record.stripeletsize() == k) stripeletBytes[at % record.stripeletsize()] += 0x11;
  // The caller comes here once for each stripelet with the same copy; the test for k == 0 changes
  // the copy only once per cluster.
  if (copy != nullptr && k == 0 && at < copy->size()) (*copy)[at] += 0x11;
}

// Reads leading decimal digits and ignores what follows them. Text without any, or a number too
// large for 64 bits, gives 0.
uint64_t Number(std::string_view text) {
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Empty fields count: "a|b|" gives three, and an empty text gives one. The views point into
// `text`.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t bar = text.find('|', start);
    // After the last bar the length wraps to a huge number, which substr cuts down to the rest of
    // the text.
    fields.push_back(text.substr(start, bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return fields;
}

std::string FidText(const FidMsg& fid) {
  return std::to_string(fid.cid()) + "|" + std::to_string(fid.cinum()) + "|" +
         std::to_string(fid.uniq());
}

FidMsg FidFrom(std::string_view cid, std::string_view cinum, std::string_view uniq) {
  FidMsg fid;
  fid.set_cid(static_cast<uint32_t>(Number(cid)));
  fid.set_cinum(static_cast<uint32_t>(Number(cinum)));
  fid.set_uniq(static_cast<uint32_t>(Number(uniq)));
  return fid;
}

}  // namespace

// Null means that the holder has no tier record. The record is shared and const, so code that
// changes it works on a copy and saves that.
std::shared_ptr<const TierDataRecord> LoadTierData(const Txn& txn, const FidMsg& holder) {
  return txn.Shared<TierDataRecord>(KeyOf(holder, Facet::kTier));
}

void Save(Txn& txn, const FidMsg& holder, const TierDataRecord& record) {
  txn.Save(KeyOf(holder, Facet::kTier), record);
}

// The pointer leads into `record` and holds until its clusters change; null if the cluster is not
// offloaded.
const TierClusterRecord* FindTierCluster(const TierDataRecord& record, uint64_t idx) {
  for (const TierClusterRecord& cluster : record.clusters()) {
    if (cluster.idx() == idx) return &cluster;
  }
  return nullptr;
}

// Purges come before corruptions, so one command can offload a range and then damage it.
void Offload(Txn& txn, Inode& file, const OffloadCommand& command,
             const NewStripelet& newStripelet) {
  const uint64_t size = file.attr().size();
  for (const OffloadCommand::Range& range : command.purge()) {
    const uint64_t end = std::min(size, range.offset() + range.length());
    for (const Extent& extent : ExtentsIn(txn, file, range.offset(), end)) {
      if (extent.holder.cid() == 0) continue;  // Never written.
      const auto stored = LoadTierData(txn, extent.holder);
      TierDataRecord record = stored ? *stored : TierDataRecord();
      std::string vcd = LoadTierCopy(txn, extent.holder);
      // The size is fixed by the first offload: later commands append to a VCD already cut by it,
      // and their own size is ignored.
      if (!record.has_stripeletsize()) record.set_stripeletsize(command.stripeletsize());
      const auto [first, last] = ClustersIn(extent, range.offset(), end);
      bool added = false;
      for (uint64_t idx = first; idx < last; ++idx) {
        const uint64_t begin = extent.base + idx * kTierClusterSize;
        bool stored = false;
        for (uint64_t b = 0; b < kBlocksPerCluster && !stored; ++b) {
          stored = !BlockName(txn, extent, begin + b * kBlockSize).empty();
        }
        // A cluster without a stored block is a hole and stays in the file. One already in the
        // record is not added twice, so an index occurs at most once.
        if (!stored || FindTierCluster(record, idx) != nullptr) continue;
        OffloadCluster(txn, file, extent, idx, command.ctype(), record, vcd);
        added = true;
      }
      if (!added) continue;
      // Punching waits until the loop above has read its blocks. It is clipped to the extent, as a
      // cluster can reach beyond either end of it.
      for (const TierClusterRecord& cluster : record.clusters()) {
        const uint64_t begin = extent.base + cluster.idx() * kTierClusterSize;
        PunchHole(txn, file, std::max(begin, extent.begin),
                  std::min(begin + kTierClusterSize, extent.end));
      }
      // Comes before the record is saved, since it adds the new stripelets' ids to it.
      WriteStripelets(txn, record, vcd, extent.holder, newStripelet);
      Save(txn, extent.holder, record);
      SaveTierCopy(txn, extent.holder, vcd);
    }
  }
  for (const OffloadCommand::Range& range : command.corrupt()) {
    const uint64_t end = std::min(size, range.offset() + range.length());
    for (const Extent& extent : ExtentsIn(txn, file, range.offset(), end)) {
      const auto stored = LoadTierData(txn, extent.holder);
      if (!stored) continue;
      std::optional<TierDataRecord> record(*stored);
      std::string copy = command.corruptcopy() ? LoadTierCopy(txn, extent.holder) : std::string();
      const auto [first, last] = ClustersIn(extent, range.offset(), end);
      for (int k = 0; k < record->stripelets_size(); ++k) {
        Inode stripelet = LoadInode(txn, record->stripelets(k));
        std::string bytes = ReadWholeFile(txn, stripelet);
        for (uint64_t idx = first; idx < last; ++idx) {
          if (const TierClusterRecord* cluster = FindTierCluster(*record, idx)) {
            Corrupt(*record, bytes, static_cast<uint64_t>(k), *cluster,
                    command.corruptcopy() ? &copy : nullptr);
          }
        }
        ReplaceContents(txn, stripelet, bytes);
        Save(txn, stripelet);
      }
      // The checksums stay as the offload left them, so the damaged bytes are later held against
      // the old values.
      Save(txn, extent.holder, *record);
      if (command.corruptcopy()) SaveTierCopy(txn, extent.holder, copy);
    }
  }
  Save(txn, file);
}

// Call this before the change is made. Blocks that the change covers only in part are written back
// first, then the touched clusters leave the record.
void RecallForChange(Txn& txn, Inode& file, uint64_t begin, uint64_t end) {
  // No cluster lies past the one that holds the file's end.
  const uint64_t size = file.attr().size();
  // Rounding up to a cluster, not cutting at the size, matters for a write past the file's end.
  // With clusters of C and a size of 2.5C, a write at 2.7C gets the end 3C and still recalls
  // cluster 2; an end of 2.5C would return early.
  end = std::min(end, (size + kTierClusterSize - 1) / kTierClusterSize * kTierClusterSize);
  if (begin >= end) return;
  for (const Extent& extent : ExtentsIn(txn, file, begin, end)) {
    if (extent.holder.cid() == 0) continue;
    const std::shared_ptr<const TierDataRecord> stored = LoadTierData(txn, extent.holder);
    if (!stored) continue;
    TierDataRecord record = *stored;
    const auto [first, last] = ClustersIn(extent, begin, end);
    const auto touched = [&](const TierClusterRecord& cluster) {
      return cluster.idx() >= first && cluster.idx() < last;
    };
    if (std::ranges::none_of(record.clusters(), touched)) continue;
    for (const TierClusterRecord& cluster : record.clusters()) {
      if (!touched(cluster)) continue;
      // A cluster that the change covers up to the file's end keeps none of its bytes, and is not
      // read: a cut or an overwrite of a cluster whose copies are damaged goes through.
      const uint64_t from = extent.base + cluster.idx() * kTierClusterSize;
      const uint64_t to = std::min({from + kTierClusterSize, extent.end, size});
      if (from >= to || (from >= begin && to <= end)) continue;
      const std::string bytes = StoredCluster(txn, extent.holder, *stored, cluster);
      RecallCluster(txn, file, extent, cluster, bytes, begin, end);
    }
    auto& clusters = *record.mutable_clusters();
    // Only the descriptions go: the VCD keeps the bytes, so the other clusters' offsets stay
    // valid. A later offload of the same cluster appends it anew.
    clusters.erase(std::remove_if(clusters.begin(), clusters.end(), touched), clusters.end());
    Save(txn, extent.holder, record);
  }
}

bool TouchesPurged(const Txn& txn, const Inode& file, uint64_t begin, uint64_t end) {
  if (begin >= end) return false;
  for (const Extent& extent : ExtentsIn(txn, file, begin, end)) {
    if (extent.holder.cid() == 0) continue;
    const std::shared_ptr<const TierDataRecord> record = LoadTierData(txn, extent.holder);
    if (!record) continue;
    const auto [first, last] = ClustersIn(extent, begin, end);
    for (uint64_t idx = first; idx < last; ++idx) {
      if (FindTierCluster(*record, idx) != nullptr) return true;
    }
  }
  return false;
}

std::string TierVcdBytes(const Txn& txn, const TierDataRecord& record, uint64_t offset,
                         uint64_t length) {
  const uint64_t size = record.stripeletsize();
  // The bound is the stripelets' full capacity, so a range may run into the fill after the VCD's
  // end. A size of 0 is turned away before the divisions below.
  if (size == 0 || offset + length > static_cast<uint64_t>(record.stripelets_size()) * size) {
    return {};
  }
  std::string bytes;
  while (length > 0) {
    const uint64_t k = offset / size;
    const uint64_t in = offset % size;
    // Cuts the read at stripelet borders: with stripelets of 100, 120 bytes from 250 are 50 from
    // stripelet 2 and 70 from stripelet 3.
    const uint64_t n = std::min(length, size - in);
    bytes += ReadFileRange(txn, LoadInode(txn, record.stripelets(static_cast<int>(k))), in, n);
    offset += n;
    length -= n;
  }
  return bytes;
}

// Unlike the stripelets, the copy has no fill, so a range past the VCD's real end gives an empty
// string.
std::string CopyVcdBytes(const Txn& txn, const FidMsg& holder, uint64_t offset, uint64_t length) {
  const std::string_view vcd =
      txn.Get(KeyOf(holder, Facet::kTierCopy)).value_or(std::string_view());
  if (offset + length > vcd.size()) return {};
  return std::string(vcd.substr(offset, length));
}

// Checks just the blocks that lie wholly within the bytes. For 50 bytes at offset 100, a block at
// 90 to 120 is passed over and one at 120 to 150 is compared. Fill and the bytes of recalled
// clusters belong to no block and are not judged.
bool VcdBytesCheck(const TierDataRecord& record, uint64_t offset, std::string_view bytes) {
  const uint64_t end = offset + bytes.size();
  for (const TierClusterRecord& cluster : record.clusters()) {
    uint64_t at = cluster.vcdoffset();
    for (const TierClusterRecord::Block& block : cluster.blocks()) {
      if (at >= offset && at + block.clen() <= end &&
          XorOfWords(bytes.substr(at - offset, block.clen())) != block.crc()) {
        return false;
      }
      at += block.clen();
    }
  }
  return true;
}

uint64_t NowMillis(const Txn& txn) {
  const FileTimeMsg now = Now(txn);
  // The second part counts tenths of a millisecond: 5 s and 1234 give 5123. Widening comes first,
  // so that the product is computed in 64 bits.
  return uint64_t{now.sec()} * 1000 + now.husec() / 10;
}

// Eight fields, as ParseVcdToken counts them: holder 1, 2, 3 with idx 4, count 5, uid 6 and expiry
// 7 gives "vcd|1|2|3|4|5|6|7". A change of order must be made in both.
std::string Encode(const VcdToken& token) {
  return "vcd|" + FidText(token.holder) + "|" + std::to_string(token.idx) + "|" +
         std::to_string(token.count) + "|" + std::to_string(token.uid) + "|" +
         std::to_string(token.expiry);
}

// Eleven fields, with the grant put in as it is. A bar inside the grant would make a twelfth, and
// ParseAccessToken would refuse the text.
std::string Encode(const AccessToken& token) {
  return "obj|" + FidText(token.object) + "|" + FidText(token.holder) + "|" +
         std::to_string(token.uid) + "|" + std::to_string(token.expiry) + "|" +
         (token.wireSecure ? "1" : "0") + "|" + token.grant;
}

std::optional<VcdToken> ParseVcdToken(std::string_view text) {
  const std::vector<std::string_view> f = Fields(text);
  // The leading word keeps the two kinds of token apart. Only the form is looked at here; the
  // expiry is handed back without being compared to the clock.
  if (f.size() != 8 || f[0] != "vcd") return std::nullopt;
  return VcdToken{.holder = FidFrom(f[1], f[2], f[3]),
                  .idx = Number(f[4]),
                  .count = Number(f[5]),
                  .uid = static_cast<uint32_t>(Number(f[6])),
                  .expiry = Number(f[7])};
}

std::optional<AccessToken> ParseAccessToken(std::string_view text) {
  const std::vector<std::string_view> f = Fields(text);
  if (f.size() != 11 || f[0] != "obj") return std::nullopt;
  return AccessToken{.object = FidFrom(f[1], f[2], f[3]),
                     .holder = FidFrom(f[4], f[5], f[6]),
                     .uid = static_cast<uint32_t>(Number(f[7])),
                     .expiry = Number(f[8]),
                     .wireSecure = f[9] == "1",
                     .grant = std::string(f[10])};
}

// Tells whether a range of one stripelet still belongs wholly to clusters in the record; a recall
// in the meantime makes it false.
bool StillOnTier(const Txn& txn, const AccessToken& token, uint64_t offset, uint64_t length) {
  if (length == 0) return true;
  const std::shared_ptr<const TierDataRecord> record = LoadTierData(txn, token.holder);
  if (!record) return false;
  const auto& stripelets = record->stripelets();
  const auto k = std::ranges::find_if(
      stripelets, [&](const FidMsg& fid) { return SameObject(fid, token.object); });
  if (k == stripelets.end()) return false;
  // The live clusters' stored bytes, in the VCD's order, cover the range or leave a gap.
  std::vector<std::pair<uint64_t, uint64_t>> live;
  for (const TierClusterRecord& cluster : record->clusters()) {
    live.emplace_back(cluster.vcdoffset(), cluster.vcdoffset() + cluster.storedlength());
  }
  // The walk below stops at the first range that starts beyond `at`, which is only right in
  // ascending order.
  std::ranges::sort(live);
  // Turns an offset within the stripelet into one within the VCD.
  uint64_t at = static_cast<uint64_t>(k - stripelets.begin()) * record->stripeletsize() + offset;
  const uint64_t end = at + length;
  // With live ranges 0 to 300 and 300 to 500, a request for 250 to 450 moves `at` to 300, then to
  // 500, and succeeds. Without the second range it stays at 300 and fails.
  for (const auto& [begin, stop] : live) {
    if (begin > at) break;
    at = std::max(at, stop);
    if (at >= end) return true;
  }
  return false;
}

}  // namespace vekt::fs::minicluster
