// The update-and-get of one row of a binary table: the row's puts, encoded once with the
// condition's filter after them, sent until the tablet holds still.
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_ref.h"
#include "format/rowcol/encoder.h"
#include "proto/dbserver.pb.h"
#include "table/data/put_rows.h"
#include "table/ops/follow_tablet.h"
#include "table/ops/op_table.h"
#include "table/ops/row_ops.h"
#include "table/request/api_common.h"
#include "trace/error_text.h"
#include "trace/trace.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {
namespace {

// The encoder's sink: the block and the count of its bytes, which a row's encoding reads.
struct Block {
  std::string bytes;
  size_t counter = 0;

  static void Take(void* arg, const char* data, size_t len) {
    auto* block = static_cast<Block*>(arg);
    block->bytes.append(data, len);
    block->counter = block->bytes.size();
  }
  void Append(std::string_view data) { Take(this, data.data(), data.size()); }
};

// The puts of the row in key order, each as a CompressedRow of `row` and its bytes in `block`,
// then the filter. E2BIG for rows that together reach 2 GiB, or a put's own error; `row` is then
// to be discarded.
int PrepareCompressedRowWithCond(std::string_view key, const StringRef* filter,
                                 std::vector<ApiCommonPut*>& puts,
                                 UpdateAndGetRequest_RowWithCondition* row, Block& block) {
  std::stable_sort(puts.begin(), puts.end(), [](ApiCommonPut* a, ApiCommonPut* b) {
    return a->getKey()->view() < b->getKey()->view();
  });
  std::vector<bool> ignored(puts.size());
  uint64_t total = filter != nullptr ? filter->size() : 0;
  for (size_t i = 0; i < puts.size(); ++i) {
    ApiCommonPut* put = puts[i];
    if (put->getNumCells() == 0 && !isDeleteType(put->getType())) {
      VEKT_TRACE(ApiCommon, Debug,
                 "PrepareCompressedRowWithCond: Ignoring put request with no data, row# %lld", i);
      ignored[i] = true;
      continue;
    }
    total += static_cast<uint64_t>(std::max(put->getRowSize(), 0)) +
             7 * static_cast<uint64_t>(std::max(put->getNumCells(), 0)) +
             static_cast<uint64_t>(std::max(put->getNumFamilies(), 0));
    if (total >= INT32_MAX) {
      VEKT_TRACE(ApiCommon, Err,
                 "Skipping a large row for key = %s, size = %lu, limit = %lld, iter=%lld",
                 PrintableKey(key).c_str(), total, INT32_MAX, i);
      return E2BIG;
    }
  }
  block.bytes.reserve(total);
  RowColEncoder encoder;
  encoder.Init(Block::Take, &block, 0, false, false, false, nullptr);
  for (size_t i = 0; i < puts.size(); ++i) {
    if (ignored[i]) continue;
    ApiCommonPut* put = puts[i];
    CompressedRow* crow = row->add_mutations();
    const size_t rowStart = block.bytes.size();
    if (const StringRef* uuid = put->getTableUuid(); uuid != nullptr && !uuid->empty()) {
      crow->add_uuids(uuid->data(), uuid->size());
    }
    const std::string_view rowKey = put->getKey()->view();
    block.Append(rowKey);
    crow->set_compressedkeylength(static_cast<uint32_t>(rowKey.size()));
    const size_t start = block.counter;
    if (const int err =
            ParseRowNoReleaseRef(put, crow, nullptr, &encoder, start, &block.counter, false)) {
      return err;
    }
    crow->set_payloadlength(static_cast<uint32_t>(block.bytes.size() - rowStart));
    crow->set_crc(XorCrc32::Of(block.bytes.data() + rowStart, block.bytes.size() - rowStart));
  }
  if (filter != nullptr) block.Append(filter->view());
  row->set_filtermsglength(filter != nullptr ? static_cast<uint32_t>(filter->size()) : 0);
  return 0;
}

struct UpdateNotes {
  const std::string& table;
  void Range() const {
    VEKT_TRACE(ApiCommon, Debug,
               "apiCommonUpdateAndGetRPC: Table %s, ERANGE in UpdateAndGet operation. Retrying "
               "with new tablet.",
               table);
  }
  void Moved() const {
    VEKT_TRACE(ApiCommon, Debug,
               "apiCommonUpdateAndGetRPC: Table %s, ESTALE in UpdateAndGet operation. Retrying "
               "with new tablet.",
               table);
  }
  void Unmoved() const {
    VEKT_TRACE(ApiCommon, Err,
               "apiCommonUpdateAndGetRPC: Error in UpdateAndGet operation for table %s, error "
               "%s(%lld)",
               table, "Stale File handle", ESTALE);
  }
  void Failed(int err) const {
    if (err == EOPNOTSUPP) {
      VEKT_TRACE(ApiCommon, Err,
                 "apiCommonUpdateAndGetRPC: Cannot perform UpdateAndGet since the bulkload "
                 "attributeis set on the table");
    } else if (err == ENOSYS) {
      VEKT_TRACE(ApiCommon, Err,
                 "apiCommonUpdateAndGetRPC: Cannot perform UpdateAndGet since the server does not "
                 "support UpdateAndGetRPC");
    } else {
      VEKT_TRACE(ApiCommon, Err,
                 "apiCommonUpdateAndGetRPC: Error in UpdateAndGet operation for table %s, error "
                 "%s(%lld)",
                 table, STRERROR(err), err);
    }
  }
};

}  // namespace

int apiCommonUpdateAndGetRPC(std::vector<ApiCommonPut*>& puts, OpTable& table, bool shouldFlush,
                             const StringRef* key, bool checkForNonExist,
                             ApiCommonRowConstraint* checkConstraint, const StringRef* filter,
                             bool /*useCf*/, bool isChangelog) {
  const std::string name = table.name();
  const Fid fid = table.inode().primaryFid();
  VEKT_TRACE(ApiCommon, Debug,
             " -- enter apiCommonUpdateAndGetRPC table %s, fid = %llu.%llu.%llu, "
             "vektPuts.size=%lld",
             name, VEKT_FID(fid), puts.size());
  if (puts.empty()) return EINVAL;
  const std::string_view row = key->view();
  UpdateAndGetRequest request;
  if (isChangelog) request.set_isreplop(true);
  UpdateAndGetRequest_RowWithCondition& condition = *request.add_rows();
  condition.set_checkfornonexist(checkForNonExist);
  checkConstraint->encodeRowConstraintMsg(condition.mutable_checkconstraint(), table.isJson(),
                                          table.isRunnel());
  condition.mutable_checkconstraint()->set_readallcfs(false);

  Block block;
  int err = PrepareCompressedRowWithCond(row, filter, puts, &condition, block);
  VEKT_TRACE(ApiCommon, Debug,
             "apiCommonUpdateAndGetRPC finishes PrepareCompressedRowWithCond for table %s, row "
             "key=%s, fid = %llu.%llu.%llu, vektPuts.size=%lld",
             name, PrintableKey(row).c_str(), VEKT_FID(fid), puts.size());
  UpdateAndGetResponse reply;
  bool updateSchema = false;
  if (err == 0 && shouldFlush) {
    err = FlushRange(table, row);
    if (err != 0) {
      VEKT_TRACE(ApiCommon, Err,
                 "Failed to flush buffered puts for table %s, in range or key=%s, error = %lld",
                 name, PrintableKey(row).c_str(), err);
    }
  }
  TabletEntry tablet;
  if (err == 0) err = table.state.GetTabletEntry(row, &tablet);
  if (err == 0) {
    const iovec data = {block.bytes.data(), block.bytes.size()};
    const std::span<const iovec> rows(&data, block.bytes.empty() ? 0 : 1);
    err = FollowTablet(
        table, row, tablet,
        [&](const TabletEntry& to) {
          request.set_schemaversion(table.schemaVersion());
          reply.Clear();
          const int sent =
              DBUpdateAndGetRPC(table.core, table.ref(), to.fid(), &request, &reply, rows);
          VEKT_TRACE(ApiCommon, Debug,
                     "apiCommonUpdateAndGetRPC return from vekClient->DBUpdateAndGetRPC(), Table "
                     "%s, fid=%llu.%llu.%llu, err=%d",
                     name, VEKT_FID(fid), sent);
          if (reply.schemaversionold()) updateSchema = true;
          return sent;
        },
        UpdateNotes{name});
  }
  if (updateSchema) RefreshSchema(table);
  // Any refusal of the condition fails the row; an update refused where the condition held is
  // the call's error.
  int outstatus = 0;
  if (reply.rows_size() > 0) {
    const UpdateAndGetResponse_Row& first = reply.rows(0);
    if (first.condition_status() != 0) {
      outstatus = 1;
    } else if (err == 0 && first.update_status() != 0) {
      err = first.update_status();
    }
  }
  puts.front()->setStatus(outstatus);
  VEKT_TRACE(ApiCommon, Debug,
             " -- exit apiCommonUpdateAndGetRPC table %s, fid = %llu.%llu.%llu, updateSchema=%d, "
             "vektPuts.size=%lld, status=%d, err=%d",
             name, VEKT_FID(fid), updateSchema, puts.size(), outstatus, err);
  return err;
}

}  // namespace vekt::fs
