/*
 * Decides for a read of a daemon's stream whether it goes past the page cache and what to fetch
 * ahead of it. fuseCacheSize runs first, at the open: it tries for one of a capped number of
 * sessions, sets the read sizes and attaches the state that later calls look up again.
 * updateReadAhead then feeds each offset to the decision under that state's lock and, once the
 * lock is released, has doReadAhead queue what was chosen. A stream without a session is told to
 * read directly. The session count has a mutex of its own, and a session that was taken must be
 * given back exactly once.
 */
#include "api/fuse/read_ahead.h"

#include <bit>
#include <memory>
#include <mutex>

#include "api/fuse/support.h"
#include "cluster/settings/site_settings.h"
#include "file/data/page.h"
#include "file/handle/inode_plus.h"
#include "vekt/fuse_paths.h"

namespace vekt::fs {
namespace {

constexpr uint64_t kWindowShift = 20;  // 1 MiB windows.
constexpr uint64_t kWindow = uint64_t{1} << kWindowShift;
constexpr uint64_t kUnitShift = 17;  // 128 KiB units, eight to a window.

// A file read only is read ahead when it is larger than this.
constexpr uint64_t kSmallFileSize = 8 << 20;
constexpr ReadSizes kWithReadAhead = {
    .raEnabled = true, .readSize = 64 << 10, .raSize = 256 << 10, .numRA = 2};
constexpr ReadSizes kWithoutReadAhead = {
    .raEnabled = false, .readSize = 512 << 10, .raSize = 512 << 10, .numRA = 1};
constexpr int kPagesWithReadAhead = 1024;
constexpr int kPagesWithoutReadAhead = 65;

std::mutex g_raSessionsLock;
int g_curRASessions = 0;  // Guarded by g_raSessionsLock.

// What a daemon's stream keeps for read-ahead.
struct FuseReadAhead final : StreamCore::Attachment {
  explicit FuseReadAhead(const ReadSizes& sizes) : decision(sizes.raSize, sizes.numRA) {}

  ReadAheadSession session;
  std::mutex lock;  // Guards decision and the stream's skipCache flag while it decides.
  ReadAheadDecision decision;
};

FuseReadAhead* ReadAheadOf(const InodePlus& stream) {
  return dynamic_cast<FuseReadAhead*>(stream.attachment());
}

}  // namespace

std::atomic<uint32_t> g_maxRASessions = 0;

ReadAheadSession ReadAheadSession::Take() {
  ReadAheadSession session;
  session.held_ = canReadAhead();
  return session;
}

ReadAheadSession& ReadAheadSession::operator=(ReadAheadSession&& other) noexcept {
  if (this != &other) {
    // The session held so far goes back first, or its place would stay counted for good. Without
    // the test above, assigning a session to itself would give it back.
    Release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void ReadAheadSession::Release() {
  // The exchange empties the object before the count goes down, so the destructor after an
  // explicit Release does not give the same session back twice.
  if (std::exchange(held_, false)) ::closeRASession();
}

void ReadAheadDecision::resetRAParams() {
  raMisses_ = raHits_ = 0;
  raMap_ = 0;
  setBits_ = 0;
}

// Only the start of a read counts: 2.625 MiB is window 2, unit 5. Take a reader that goes from 0
// in steps of 128 KiB. Completing windows 0 and 1 gives two hits. In window 2 the fourth unit asks
// for read-ahead at 3 MiB and the fifth at 3.5 MiB; raPos_ is then 4 MiB, two windows on, so the
// sixth asks for nothing.
ReadAheadDecision::Outcome ReadAheadDecision::Update(uint64_t offset, bool& skipCache) {
  const uint64_t current = offset >> kWindowShift;
  const unsigned unit = (offset >> kUnitShift) & 7;
  Outcome outcome;

  // A reader that keeps jumping goes past the cache. Its statistics start again only at a read
  // that begins a window, with the window ahead of it two further on.
  const auto missed = [&] {
    // After a reset at the start of window 10 the window ahead is 12, so the reader must complete
    // 11 and then 12, which makes two hits, before skipCache is cleared again.
    if (offset % kWindow == 0) {
      resetRAParams();
      raWindow_ = current + 2;
    }
    skipCache = true;
    outcome.bypass = true;
  };
  const auto decide = [&] {
    // Hits are looked at first so that misses win: with two hits and four misses the flag is
    // cleared here and set again by missed().
    if (raHits_ >= 2) skipCache = false;
    if (raMisses_ > 3) return missed();
    outcome.bypass = skipCache;
  };
  // Reads ahead from `from` if that is the window of the read or the next one.
  const auto issue = [&](uint64_t from) {
    if ((from >> kWindowShift) - current > 1) return;
    raPos_ = from + uint64_t{numRA_} * raSize_;
    if (!outcome.bypass) outcome.readAheadAt = from;
  };

  if (current == raWindow_) {
    raMap_ |= static_cast<uint16_t>(1u << (unit + 8));
    decide();
  } else if (current != raWindow_ - 1) {
    // With raWindow_ at 5, reads in windows 5 and 4 are marked in the map, a late read in 3 costs
    // nothing, and a read in any other window is a miss.
    if (current != raWindow_ - 2) ++raMisses_;
    decide();
  } else if ((raMap_ & (1u << unit)) != 0) {
    decide();
  } else {
    raMap_ |= static_cast<uint16_t>(1u << unit);
    ++setBits_;
    if ((raMap_ & 0xFF) == 0xFF) {
      // The window behind is complete: the one ahead takes its place.
      const int ahead = std::popcount(static_cast<unsigned>(raMap_ >> 8));
      bool allowed = false;
      // Three or more units already read in the window ahead mean that the reader mixed the two
      // windows, so this completion counts as a miss.
      if (ahead >= 3) {
        ++raMisses_;
      } else {
        if (raMisses_ > 0) --raMisses_;
        ++raHits_;
        allowed = raHits_ > 1;
      }
      ++raWindow_;
      // The upper byte of the map moves down: 0x03FF has two units marked ahead, so it becomes
      // 0x0003 and setBits_ becomes 2.
      setBits_ = static_cast<uint8_t>(ahead);
      raMap_ = static_cast<uint16_t>(raMap_ >> 8);
      raPos_ = raWindow_ * kWindow;
      if (raHits_ > 1) skipCache = false;
      if (raMisses_ > 3) {
        missed();
      } else {
        outcome.bypass = skipCache;
        if (allowed) issue(raPos_);
      }
    } else if (setBits_ <= 3 || raHits_ <= 1) {
      decide();
    } else {
      skipCache = false;
      if (raMisses_ > 3) {
        missed();
      } else {
        issue(raPos_);
      }
    }
  }
  return outcome;
}

int fuseCacheSize(InodePlus& stream) {
  // No state is attached on this path, so updateReadAhead returns before Update and cannot clear a
  // skipCache set at the open.
  if (stream.skipCache) return 0;
  const Fid fid = stream.inode().primaryFid();
  const bool wanted = stream.type() == READ_WRITE_STREAM ||
                      (stream.readable() && stream.inode().fileSize() > kSmallFileSize);
  ReadAheadSession session = wanted ? ReadAheadSession::Take() : ReadAheadSession();
  const ReadSizes& sizes = session ? kWithReadAhead : kWithoutReadAhead;
  auto state = std::make_unique<FuseReadAhead>(sizes);
  // The move empties the local session, so the code below has to ask state->session.
  state->session = std::move(session);
  stream.set_readSizes(sizes);
  int pages = kPagesWithoutReadAhead;
  if (state->session) {
    VEKT_TRACE(FuseAPI, Debug, "Read ahead is enabled for %u.%u.%u\n", VEKT_FID(fid));
    // Room for two chunks, when chunks are of a size that a daemon is meant to cache.
    const uint64_t chunk = stream.inode().chunkSize();
    pages = kPagesWithReadAhead;
    if (chunk >= 1 && chunk <= ProcessSiteSettings().fuseChunkSize) {
      // With 8 KiB pages, chunks of 64 MiB give 16385 pages, while chunks of 1 MiB would give 257
      // and are raised to 1024.
      pages = std::max<int>(static_cast<int>(2 * chunk / BlockSize + 1), kPagesWithReadAhead);
    }
  } else {
    VEKT_TRACE(FuseAPI, Debug, "Read ahead is not enabled for %u.%u.%u\n", VEKT_FID(fid));
  }
  stream.set_attachment(std::move(state));
  return pages;
}

bool updateReadAhead(InodePlus& stream, uint64_t offset, int /*length*/,
                     const CredentialsMsg* creds) {
  const StreamCore::Operation operation(stream);
  FuseReadAhead* const state = operation ? ReadAheadOf(stream) : nullptr;
  if (state == nullptr || !state->session) return true;
  ReadAheadDecision::Outcome outcome;
  {
    const std::lock_guard lock(state->lock);
    bool skipCache = stream.skipCache;
    const ReadAheadDecision& decision = state->decision;
    outcome = state->decision.Update(offset, skipCache);
    stream.skipCache = skipCache;
    VEKT_TRACE(FuseAPI, Debug,
               "curWindow - %llu raWindow - %llu raPosition - %llu raHits - %d  raMisses - %d "
               "pagesinuse - %d skipcache - %d return - %d ra %d",
               offset >> kWindowShift, decision.window(), decision.position(), decision.hits(),
               decision.misses(), 0, skipCache, outcome.bypass, outcome.readAheadAt.has_value());
  }
  if (outcome.readAheadAt) doReadAhead(stream, offset, *outcome.readAheadAt, creds);
  return outcome.bypass;
}

void doReadAhead(InodePlus& stream, uint64_t offset, uint64_t raOff, const CredentialsMsg* creds) {
  const ReadSizes& sizes = stream.readSizes();
  const uint64_t chunk = stream.inode().chunkSize();
  uint64_t units = sizes.numRA;
  if (chunk != 0) {
    units = 0;
    // The read and the end of a unit must fall in the same chunk. With 64 MiB chunks, a read at
    // 62.5 MiB and raOff at 63.5 MiB, the first unit ends at 63.75 MiB and counts; the second ends
    // at 64 MiB, already the next chunk, and does not.
    while (units < sizes.numRA && offset / chunk == (raOff + (units + 1) * sizes.raSize) / chunk) {
      ++units;
    }
  }
  if (units == 0 || stream.pageCache() == nullptr) return;
  const uint64_t start = raOff - raOff % BlockSize;
  stream.readAhead(start, start + units * sizes.raSize - 1, sizes.raSize, creds);
}

bool raEnabled(const InodePlus& stream) {
  const FuseReadAhead* const state = ReadAheadOf(stream);
  return state != nullptr && state->session;
}

void ReleaseReadAheadSession(InodePlus& stream) {
  // The state stays attached with an empty session, so updateReadAhead answers true from then on.
  if (FuseReadAhead* const state = ReadAheadOf(stream)) state->session.Release();
}

}  // namespace vekt::fs

using namespace vekt::fs;  // NOLINT(google-build-using-namespace)

bool canReadAhead() {
  const std::lock_guard lock(g_raSessionsLock);
  // The test and the increment share one lock, so two opens cannot both take the last place. While
  // the cap is still at its initial 0, no stream gets a session.
  if (g_curRASessions >= 0 && static_cast<uint32_t>(g_curRASessions) >= g_maxRASessions) {
    return false;
  }
  ++g_curRASessions;
  return true;
}

void closeRASession() {
  const std::lock_guard lock(g_raSessionsLock);
  --g_curRASessions;
}

void fuseReadAhead(hdfsFS fs, hdfsFile file, uint64_t start, uint64_t end, uint32_t rasize) {
  if (fs == nullptr || file == nullptr || file->file == nullptr) {
    errno = EINVAL;
    return;
  }
  InodePlus& stream = *file->file;
  const StreamCore::Operation operation(stream);
  // The caller's range goes on as given, without the chunk limit of doReadAhead. A stream without
  // a session or a page cache is passed over and errno is not set for it.
  if (operation && raEnabled(stream) && stream.pageCache() != nullptr) {
    stream.readAhead(start, end, rasize, nullptr);
  }
}
