// How a batch of Java pages is cut into the runs that go to the data path.

#include "api/jni/fs/page_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vekt::fs {
namespace {

struct Slice {
  int64_t pageId;
  int validStart;
  int validLen;
};

// Each run as "offset:length/pages", and that every run's pieces add up to its length.
std::string Runs(const std::vector<Slice>& slices, size_t limit) {
  static std::vector<uint8_t> memory(2 * 8192);
  std::vector<PageSlice> pages;
  for (const Slice& s : slices) {
    pages.push_back({s.pageId, s.validStart,
                     std::span(memory).subspan(static_cast<size_t>(s.validStart),
                                               static_cast<size_t>(s.validLen))});
  }
  std::string text;
  for (const PageRun& run : CoalescePages(pages, limit)) {
    size_t sum = 0;
    for (const iovec& piece : run.pieces) sum += piece.iov_len;
    if (sum != static_cast<size_t>(run.length)) return "pieces do not add up";
    text += std::to_string(run.offset) + ":" + std::to_string(run.length) + "/" +
            std::to_string(run.pieces.size()) + " ";
  }
  return text;
}

TEST(PageRuns, AdjacentPagesThatMeetJoinUpToTheLimit) {
  std::vector<Slice> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back({i, 0, 8192});
  const struct {
    std::vector<Slice> pages;
    size_t limit;
    std::string runs;
  } kCases[] = {
      // The first page starts late and the last ends early: still one run.
      {{{5, 100, 8092}, {6, 0, 8192}, {7, 0, 10}}, 16, "41060:16294/3 "},
      // A page that stops short of its end breaks the run, as does a gap.
      {{{5, 0, 4096}, {6, 0, 8192}}, 16, "40960:4096/1 49152:8192/1 "},
      {{{5, 0, 8192}, {7, 0, 8192}}, 16, "40960:8192/1 57344:8192/1 "},
      // A page that starts late begins a run of its own.
      {{{5, 0, 8192}, {6, 1, 8191}}, 16, "40960:8192/1 49153:8191/1 "},
      // The same page twice is no neighbour.
      {{{5, 0, 8192}, {5, 0, 8192}}, 16, "40960:8192/1 40960:8192/1 "},
      {twenty, 16, "0:131072/16 131072:32768/4 "},
      {twenty, 64, "0:163840/20 "},
      {{{3, 0, 0}}, 16, "24576:0/1 "},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Runs(c.pages, c.limit), c.runs);
  }
}

}  // namespace
}  // namespace vekt::fs
