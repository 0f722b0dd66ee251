// Runs a spill writer to its end as the bulk loader does, writing each region into a sparse file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "format/spill/family_info.h"
#include "format/spill/spill.h"
#include "format/spill/spill_writer.h"
#include "proto/dbserver.pb.h"
#include "tests/support/sandbox/sandbox.h"

namespace vekt::fs::test {

// A copy of what a test checks in a region, with the flags turned into bools. The region's buffers
// are not kept, so data is checked through the file with Read.
struct Region {
  uint64_t offset;
  uint32_t len;
  uint32_t padLen;
  bool canCompress, markCompressFailed, needFlush, writeDone;
  uint8_t compressorType;
};

// The defaults describe a new spill with a header that follows no older one. The pointers are
// borrowed, so what they point to has to outlive the call of Write.
struct WriteOptions {
  bool header = true;
  const FidMsg* segFid = nullptr;
  uint32_t spillId = 0;
  const FidMsg* oldSpillFid = nullptr;
  uint32_t oldKeyIdxEnd = 0;
  uint32_t oldCFEnd = 0;
  bool canSplit = false;
  bool localize = false;
  bool sortedBucket = false;
  const StringRef* uuid = nullptr;
};

class WrittenSpill {
 public:
  WrittenSpill() {
    // Numbers the files across the whole process, so that two spills get names of their own even
    // in the same directory.
    static int files = 0;
    path_ = vekt::test::MakeTempDir() + "/spill" + std::to_string(files++);
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd_, 0);
    newFid.set_cid(70);
    newFid.set_cinum(1234);
    newFid.set_uniq(99);
  }
  WrittenSpill(const WrittenSpill&) = delete;
  WrittenSpill& operator=(const WrittenSpill&) = delete;
  ~WrittenSpill() { close(fd_); }

  // 0, or the first error of Init or a region.
  int Write(Spill* spill, FamilyInfoBuilder* info, const WriteOptions& o = {}) {
    const int err =
        writer.Init(spill, o.header, o.segFid, o.spillId, o.oldSpillFid, o.oldKeyIdxEnd, o.oldCFEnd,
                    info, o.canSplit, o.localize, o.sortedBucket, o.uuid, &createNewSpill);
    if (err != 0) return err;
    // An appended spill keeps the id of the old file, so the new id is handed over after Init has
    // decided.
    if (createNewSpill) writer.UpdateSpillFid(&newFid);
    for (int guard = 0; guard < 10000; ++guard) {
      SpillWriteRegion region;
      if (const int err = writer.GetNextWriteRegion(&region); err != 0) return err;
      // Recorded before the write and before the test for writeDone, so flushes and the empty last
      // region are in the list too.
      regions.push_back({region.offset, region.len, region.padLen, region.canCompress != 0,
                         region.markCompressFailed != 0, region.needFlush != 0,
                         region.writeDone != 0, region.compressorType});
      if (region.len > 0) {
        // A region may hold more buffers than one system call takes.
        uint64_t at = region.offset;
        // Each buffer goes to its own offset. The padding of padLen bytes is not written and stays
        // a hole.
        for (uint32_t i = 0; i < region.numIov; ++i) {
          const iovec& iov = region.iovs[i];
          EXPECT_EQ(pwrite(fd_, iov.iov_base, iov.iov_len, static_cast<off_t>(at)),
                    static_cast<ssize_t>(iov.iov_len));
          at += iov.iov_len;
        }
        EXPECT_EQ(at - region.offset, region.len);
      }
      if (region.writeDone) return 0;
    }
    ADD_FAILURE() << "no region with writeDone";
    return EIO;
  }

  // Holes inside the file read as zeros, while a range past its end comes back short and fails the
  // test.
  std::string Read(uint64_t offset, size_t length) const {
    std::string bytes(length, '\0');
    EXPECT_EQ(pread(fd_, bytes.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    return bytes;
  }
  // The regions with data, in the order handed out.
  std::vector<Region> DataRegions() const {
    std::vector<Region> out;
    for (const Region& r : regions) {
      if (r.len > 0) out.push_back(r);
    }
    return out;
  }

  SpillWriter writer;
  std::vector<Region> regions;
  bool createNewSpill = false;
  FidMsg newFid;

 private:
  std::string path_;
  int fd_ = -1;
};

// A family information with one non-empty range per id.
inline void FillTimes(FamilyInfoBuilder* info, const std::vector<int32_t>& ids) {
  info->InitWithFamilyIds(ids, true, false);
  // The family at index 0 gets 100 to 200 and the one at index 1 gets 101 to 201, so a mixed-up
  // family shows in its range.
  for (int i = 0; i < info->nFamilies(); ++i) info->GetByIndex(i)->timeRange = {100 + i, 200 + i};
}

}  // namespace vekt::fs::test
