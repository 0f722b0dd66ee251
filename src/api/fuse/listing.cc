// A directory listed by path, one batch at a time, into the daemon's packed buffer.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "api/fuse/support.h"
#include "client/paths/path_cursor.h"
#include "client/paths/path_names.h"
#include "client/vek_client.h"
#include "file/inode/file_attr.h"
#include "vekt/fuse_support.h"

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

namespace {

// Looks up a directory by path, reads a batch of its entries and packs them into one buffer of
// three areas: stats, then names, then 64-bit cookies. Each area is as long as the size the caller
// states, so the buffer must hold three times that. fuseListDirectory checks its arguments and
// hands over to fuse_readdirplus, which adds records through PackedListing until one does not fit.
// The cookie carries the progress between calls: it goes in as the starting point and comes back
// as the offset of the last packed entry.
constexpr Entry kFuseApi = {Module::FuseAPI};
constexpr size_t kPathMax = 4096;

// Where the next entry goes in each of the three areas, each `size` bytes.
struct PackedListing {
  char* buf;
  uint32_t size;
  int count = 0;
  size_t namesUsed = 0;

  // Each area sets its own limit. With size 4096 the stats end after 28 entries of 144 bytes, the
  // cookies after 512, and the names when their lengths plus 2 bytes each are used up.
  bool Fits(size_t nameLength) const {
    const size_t entries = static_cast<size_t>(count) + 1;
    return entries * sizeof(struct stat) <= size && namesUsed + nameLength + 2 <= size &&
           entries * sizeof(uint64_t) <= size;
  }
  // Must follow a true answer from Fits, as nothing is checked here. The pointers that
  // fillFileInfo moves are locals; the next call works out its places again from count and
  // namesUsed.
  void Add(const char* path, size_t nameLength, const VekClntFileAttr& record) {
    auto* stat = reinterpret_cast<struct stat*>(buf) + count;
    char* name = buf + size + namesUsed;
    auto* cookie = reinterpret_cast<uint64_t*>(buf + 2 * size) + count;
    (void)fillFileInfo(nullptr, path, &record, stat, &name, &cookie);
    namesUsed += nameLength + 2;
    ++count;
  }
};

// An empty dir counts as the root: "" and "a" give "/a". A slash is added only where dir does not
// end in one.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir.empty() ? "/" : dir);
  if (joined.back() != '/') joined += '/';
  joined += name;
  if (joined.size() > kPathMax - 1) joined.resize(kPathMax - 1);
  return joined;
}

std::string_view LastName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

}  // namespace

// The outcome is told through *perr, as nothing is returned, and a failed call leaves *numEntries
// at 0. inCookie is required even without honorInCookie, because each packed entry writes its
// offset there.
void fuse_readdirplus(VekClient* client, const char* name, bool showVols, bool /*needSlash*/,
                      bool showHidden, int* numEntries, int* perr, bool honorInCookie,
                      uint64_t* inCookie, char* buf, uint32_t bufsize) {
  VEKT_TRACE(FuseAPI, Debug, " -- Enter fuse readdirplus -- %s", name != nullptr ? name : "(nil)");
  if (numEntries != nullptr) *numEntries = 0;
  const int err = kFuseApi.Run([&]() -> int {
    if (client == nullptr) return EINVAL;
    if (name == nullptr || buf == nullptr || bufsize == 0 || inCookie == nullptr) return EINVAL;
    // Links into other clusters are followed a bounded number of times.
    PathCursor cursor(client, name);
    DirRecords records;
    Fid dir;
    bool lookupFailed = false;
    // The listing stores its children's paths only if nothing was forgotten since the lookup began.
    CacheForgets asked{};
    const int listed = cursor.LookupThen(
        [&] {
          return cursor.Follow([&](std::string* trail) {
            return cursor->LookupFid(cursor.path(), &dir,
                                     {.resolveLast = true, .trailpath = trail, .asked = &asked});
          });
        },
        [&] {
          // Cleared here and not before the lookup, so that running this step again would not add
          // to an earlier answer.
          records.clear();
          ReaddirOptions options = {.showVols = showVols, .showHidden = showHidden, .asked = asked};
          if (honorInCookie) options.page = ReaddirPage{.cookie = *inCookie, .bufsize = bufsize};
          return cursor->Readdir(dir, cursor.path(), &records, options);
        },
        &lookupFailed);
    if (listed != 0) {
      if (lookupFailed) {
        VEKT_TRACE(FuseAPI, Debug,
                   "fuse_readdirplus: LookupFid rpc failed for dir %s, error = %lld", name, listed);
      } else {
        VEKT_TRACE(FuseAPI, Err, "fuse_readdirplus failed for dir %s, error = %s(%lld)", name,
                   STRERROR(listed), listed);
      }
      return listed;
    }
    PackedListing packed{buf, bufsize};
    for (const auto& record : records) {
      const std::string path = JoinPath(cursor.path(), LastName(record->name));
      // Cut exactly as fillFileInfo cuts it, so the room that is checked and counted matches the
      // bytes written: a name of 10 bytes uses 12.
      const size_t nameLength = std::min<size_t>(LastName(record->name).size(), 255);
      VEKT_TRACE(FuseAPI, Debug, "fuse_readdirplus: name = %s, type = %lld", path,
                 static_cast<int64_t>(record->fileType));
      // What does not fit waits for the next batch, which starts after the last packed entry.
      if (!packed.Fits(nameLength)) break;
      packed.Add(path.c_str(), nameLength, *record);
      *inCookie = record->offset;
    }
    // Not even the first entry fits, as with a bufsize below 144. Success with a count of 0 would
    // look like the end of the directory, so this is an error, and the cookie has not moved.
    if (packed.count == 0 && !records.empty()) return EINVAL;
    if (numEntries != nullptr) *numEntries = packed.count;
    return 0;
  });
  if (perr != nullptr) *perr = err;
  VEKT_TRACE(FuseAPI, Debug, " -- Exit fuse readdirplus -- %s", name != nullptr ? name : "(nil)");
}

int fuseListDirectory(hdfsFS fs, const char* path, int* numEntries, uint64_t* cookie, char* buf,
                      uint32_t bufSize) {
  if (fs == nullptr) return VEKT_REFUSE(kFuseApi, "NULL fs");
  if (path == nullptr || *path == '\0') return VEKT_REFUSE(kFuseApi, "NULL or Invalid path");
  if (buf == nullptr || bufSize == 0) return VEKT_REFUSE(kFuseApi, "NULL buffer");
  if (cookie == nullptr || numEntries == nullptr) {
    return VEKT_REFUSE(kFuseApi, "NULL cookie or count");
  }
  const char* parsed = parsePath(path);
  if (parsed == nullptr || *parsed == '\0') return VEKT_REFUSE(kFuseApi, "Failed to parse uri");
  return kFuseApi.WithClient(fs, [&](VekClient* client) -> int {
    int err = 0;
    fuse_readdirplus(client, parsed, false, false, false, numEntries, &err, true, cookie, buf,
                     bufSize);
    return ZeroOrFail(err);
  });
}
