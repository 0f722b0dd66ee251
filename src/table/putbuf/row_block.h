// The row block of a request: the rows in key order, each as its key and its encoded cells, and
// a `CompressedRow` per row that says where it lies and carries its checksum. Put requests and
// conditional updates are written by the same code.
//
// Free of locks: the caller owns the rows, the pages and the message.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "table/putbuf/buffered_put.h"

namespace vekt::fs {

class CompressedRow;
class PageChain;
class PutRequest;
class PutResponse;
class UpdateAndGetRequest_RowWithCondition;

// Key order: unsigned bytes over the shorter length, then the shorter first.
struct CompareRow {
  bool operator()(ApiCommonPut* a, ApiCommonPut* b) const;
};
// Stable: the mutations of one row keep the order they came in.
void SortByKey(std::vector<ApiCommonPut*>& rows);
// Whether two lists of rows, each in key order, hold a key in common. Each list skips ahead to
// the other's key by steps that double, so runs of keys that the other lacks, as buffers of one
// range that writers of separate keys fill together hold, cost a few comparisons each. Reads each
// row's key, which must be loaded already where loading it needs its thread (a Java row's).
[[nodiscard]] bool RowsShareAKey(std::span<ApiCommonPut* const> a,
                                 std::span<ApiCommonPut* const> b);

// Appends one mutation to `pages` and describes it in `entry`: its key, then its cells through
// `encoder`, which writes to `pages`. A pre-encoded row is copied as it is, its checksum kept
// unless it is 0. 0, the encoding's error, or E2BIG when the row passes the pages.
// `releaseRef`: a synchronous put gives its internal reference up once encoded.
[[nodiscard]] int WriteRow(ApiCommonPut& put, CompressedRow& entry, PageChain& pages,
                           RowColEncoder& encoder, bool isJson, bool releaseRef);

// A put request for one flush, and the message its reply is read into. The request's row entries
// and the reply's room are kept, cleared, for the next flush of the thread it ends on, so that
// steady flushing allocates none; those of more than `kKeptRows` rows are freed instead. A second
// one alive on the same thread, as when a flusher starts flushes whose requests wait on the wire,
// takes those that such flushes left in a small store that all threads share when the thread has
// none; one made once the thread's kept messages have gone at its end gets messages of its own.
class ScratchPutRequest {
 public:
  static constexpr int kKeptRows = 4096;

  ScratchPutRequest();
  ~ScratchPutRequest();
  ScratchPutRequest(const ScratchPutRequest&) = delete;
  ScratchPutRequest& operator=(const ScratchPutRequest&) = delete;

  PutRequest& get() { return *request_; }
  PutResponse& reply() { return *reply_; }

 private:
  PutRequest* request_ = nullptr;
  PutResponse* reply_ = nullptr;
};

// The rows of a put buffer into `request` and `pages`, which must have no pages, sized for
// `bytesUsed` (the sum of the rows' declared sizes). Sorts `rows`. On an error the pages are
// given back; the entries written so far stay in the request. Asks for each row's memory a few
// rows ahead of encoding it (ApiCommonPut::Prefetch): the putting threads wrote it last.
[[nodiscard]] int PreparePutRequest(std::vector<ApiCommonPut*>& rows, uint64_t bytesUsed,
                                    PutRequest* request, PageChain& pages, bool isJson, void* env);

// The mutations of one conditional update: sorted in place, sized by their estimates plus the
// filter message, which closes the block. EINVAL for no mutations; E2BIG, with no entry added,
// when they pass the largest row; or an encoding's error. `key` is for traces only.
[[nodiscard]] int PrepareCompressedRowWithCond(std::string_view key,
                                               const std::string_view* serializedFilterMsg,
                                               std::vector<ApiCommonPut*>& puts,
                                               UpdateAndGetRequest_RowWithCondition* rowWithCond,
                                               PageChain& pages, bool isJson);

}  // namespace vekt::fs
