// Where data lies, how large things are, and what ids stand for.
#include <cstdio>
#include <cstring>

#include "api/hdfs/entry.h"
#include "client/paths/block_locations.h"
#include "client/paths/id_queries.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "cluster/containers/cid_cache.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// 256 << 20 is 268435456 bytes, or 256 MiB, a value that still fits an int before it widens to
// tOffset.
constexpr tOffset kDefaultBlockSize = 256 << 20;

// The pointer to member picks the figure to read, so capacity and used space share one path to the
// disk status. A figure without a value comes back as -1.
tOffset DiskFigure(hdfsFS fs, std::optional<uint64_t> DiskStatus::*figure) {
  return kHdfs.WithClient(fs, [&](VekClient* client) {
    const KeepErrno keep;
    const std::optional<uint64_t> bytes = client->GetCidCache().getDiskStatus().*figure;
    return bytes ? static_cast<tOffset>(*bytes) : -1;
  });
}

// Copies whatever text `lookup(client, &text)` leaves, even after a failure, and returns its
// result.
template <typename Lookup>
int CopyName(hdfsFS fs, char* buffer, Lookup lookup) {
  return kHdfsEbadf.WithClient(fs, [&](VekClient* client) -> int {
    if (buffer == nullptr) return VEKT_REFUSE(kHdfs, "NULL buffer");
    const KeepErrno keep;
    std::string text;
    const int err = lookup(client, &text);
    // The copy is one byte longer than the text so that it carries the terminator, and the
    // caller's buffer must have room for both. A success with empty text still writes that one
    // byte; a failure without text leaves the buffer as it was.
    if (err == 0 || !text.empty()) memcpy(buffer, text.c_str(), text.size() + 1);
    return err;
  });
}

}  // namespace

// The arguments are checked first and the path is resolved last, so a negative start or length is
// refused before any work on the name. The caller releases the result with hdfsFreeHosts.
char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length) {
  return kHdfs.WithClient(fs, [&](VekClient* client) -> char*** {
    if (!IsPathGiven(kHdfs, path)) return nullptr;
    if (start < 0) return VEKT_REFUSE(kHdfs, "start offset cannot be negative");
    if (length < 0) return VEKT_REFUSE(kHdfs, "length cannot be negative");
    const std::optional<std::string> name = ResolvePath(kHdfs, path);
    if (!name) return nullptr;
    return getBlockInfo(client, name->c_str(), start, length, /*usePrimaryFid=*/false);
  });
}

void hdfsFreeHosts(char*** blockHosts) { freeHosts(blockHosts); }

tOffset hdfsGetDefaultBlockSize(hdfsFS fs) {
  return kHdfs.WithClient(fs, [](VekClient*) { return kDefaultBlockSize; });
}

// Asks for the path itself and then for its ancestors, nearest first, until one has information to
// give. For a missing "/a/b/c" it tries "/a/b/c", "/a/b" and "/a"; cutting "/a" at its slash
// leaves an empty string, which ends the loop with kDefaultBlockSize.
tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path) {
  return kHdfs.WithClient(fs, [&](VekClient*) -> tOffset {
    if (path == nullptr) return VEKT_REFUSE(kHdfs, "NULL path");
    for (std::string ancestor = path; !ancestor.empty();) {
      if (hdfsFileInfo* const info = hdfsGetPathInfo(fs, ancestor.c_str())) {
        const tOffset blockSize = info->mBlockSize;
        // The record goes back before the return, so the block size has to be read out of it
        // first.
        hdfsFreeFileInfo(info, 1);
        return blockSize;
      }
      const size_t slash = ancestor.rfind('/');
      // A name without a slash has no parent left to try; emptying it ends the loop, as cutting at
      // a leading slash does.
      ancestor.resize(slash == ancestor.npos ? 0 : slash);
    }
    return kDefaultBlockSize;
  });
}

tOffset hdfsGetCapacity(hdfsFS fs) { return DiskFigure(fs, &DiskStatus::capacity); }

tOffset hdfsGetUsed(hdfsFS fs) { return DiskFigure(fs, &DiskStatus::used); }

tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path) {
  return WithPath(kHdfs, fs, path, [&](VekClient* client, const std::string& name) {
    const KeepErrno keep;
    VEKT_TRACE(LibHdfsApi, Debug, " -- Enter libhdfs hdfsGetNameContainerSizeBytes, path = %s",
               parsePath(path));
    // The result has only 32 bits, so a container of 3 GiB is reported as 2147483647 rather than
    // wrapping to a negative number.
    const tSize size = Saturated(getNameContainerSize(client, name.c_str()));
    VEKT_TRACE(LibHdfsApi, Debug,
               " -- Exit libhdfs hdfsGetNameContainerSizeBytes, path = %s, nameSize = %d",
               parsePath(path), size);
    return size;
  });
}

char* hdfsGetVolumeName(hdfsFS fs, uint32_t volid) {
  return kHdfsEbadf.WithClient(fs, [&](VekClient* client) {
    const KeepErrno keep;
    return GetVolumeName(client, volid, /*useCache=*/true);
  });
}

int hdfsGetPathFromFid2(hdfsFS fs, uint32_t c, uint32_t i, uint32_t u, char* path) {
  return CopyName(fs, path, [&](VekClient* client, std::string* text) {
    return GetPathFromFid(client, {c, i, u}, text);
  });
}

// Takes three decimal numbers with dots between them: "12.34.56" gives cid 12, cinum 34 and uniq
// 56. With fewer than three the string is refused before the handle is looked at; the rest is left
// to hdfsGetPathFromFid2.
int hdfsGetPathFromFidStr(hdfsFS fs, char* fidStr, char* path) {
  Fid fid;
  if (fidStr == nullptr || sscanf(fidStr, "%u.%u.%u", &fid.cid, &fid.cinum, &fid.uniq) != 3) {
    return VEKT_REFUSE(kHdfs, "Invalid fid string");
  }
  return hdfsGetPathFromFid2(fs, fid.cid, fid.cinum, fid.uniq, path);
}

int hdfsGetIndexNameFromFids(hdfsFS fs, uint32_t Tc, uint32_t Ti, uint32_t Tu, uint32_t Ic,
                             uint32_t Ii, uint32_t Iu, char* name) {
  return CopyName(fs, name, [&](VekClient* client, std::string* text) {
    return GetSiNameFromFids(client, {Tc, Ti, Tu}, {Ic, Ii, Iu}, text);
  });
}

int updateZivuInfo(hdfsFS fs) {
  return kHdfsEbadf.WithClient(fs, [](VekClient* client) {
    client->GetCidCache().zivuList().UpdateZivuInfoFile();
    return 0;
  });
}

int zivuInfoFileModTime(hdfsFS fs) {
  return kHdfsEbadf.WithClient(fs, [](VekClient* client) {
    return static_cast<int>(client->GetCidCache().zivuList().ZivuInfoFileModTime());
  });
}

// The mark is set on the client behind the handle, not on the handle itself.
void markAsHostStats(hdfsFS fs) {
  kHdfsEbadf.WithClient(fs, [](VekClient* client) { client->SetHostStats(true); });
}
