// The conditional update-and-get of a document table: serialised pieces packed into 8 KiB pages
// with their row header and checksum, sent until the row's statuses say the call is done.
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/string_ref.h"
#include "cluster/call/tablet_policy.h"
#include "cluster/client_core.h"
#include "file/data/regular_pages.h"
#include "proto/dbserver.pb.h"
#include "table/data/failure_text.h"
#include "table/data/put_rows.h"
#include "table/ops/op_table.h"
#include "table/ops/row_ops.h"
#include "table/putbuf/family_delete.h"
#include "table/request/api_common.h"
#include "trace/error_text.h"
#include "trace/trace.h"
#include "trace/xor_crc32.h"

namespace vekt::fs {
namespace {

constexpr int kMaxCountedRetries = 16;

// Pages from the pool of 8 KiB pages, given back when this goes.
class PayloadPages {
 public:
  explicit PayloadPages(size_t total) : pages_((total + BlockSize - 1) / BlockSize) {
    AllocRegIov(pages_);
    for (iovec& page : pages_) page.iov_len = BlockSize;
  }
  PayloadPages(const PayloadPages&) = delete;
  PayloadPages& operator=(const PayloadPages&) = delete;
  ~PayloadPages() { FreeRegIov(pages_); }

  // Copies `bytes` at the cursor and moves it on.
  void Append(std::string_view bytes) {
    while (!bytes.empty()) {
      iovec& page = pages_[current_];
      const size_t room = page.iov_len - offset_;
      VEKT_TRACE(ApiCommon, Debug, "CreateIOV: len=%lld left=%lld curIov=%lldcurOff=%lld",
                 bytes.size(), room, current_, offset_);
      const size_t now = std::min(room, bytes.size());
      memcpy(static_cast<char*>(page.iov_base) + offset_, bytes.data(), now);
      bytes.remove_prefix(now);
      offset_ += now;
      if (offset_ == page.iov_len && !bytes.empty()) {
        ++current_;
        offset_ = 0;
      }
    }
  }
  // The last page ends where the payload does.
  void Trim(size_t total) {
    if (!pages_.empty()) pages_.back().iov_len = total - (pages_.size() - 1) * BlockSize;
  }
  std::span<const iovec> iovs() const { return pages_; }

 private:
  std::vector<iovec> pages_;
  size_t current_ = 0;
  size_t offset_ = 0;
};

// One call's exchange: sends, judges the reply's row, and sends again or ends.
class Exchange {
 public:
  Exchange(ApiCommonUpdateAndGet* uag, OpTable& table, std::string_view key, TabletEntry& tablet,
           UpdateAndGetRequest& request, std::span<const iovec> payload)
      : uag_(uag),
        table_(table),
        name_(table.name()),
        key_(key),
        tablet_(tablet),
        request_(request),
        payload_(payload) {}

  int Run() {
    int rows = 0;
    const int err = Loop(&rows);
    if (updateSchema_) RefreshSchema(table_);
    VEKT_TRACE(ApiCommon, Debug,
               "-- Exit API UpdateAndGetRPC table %s, fid = %llu.%llu.%llu err=%lld rows=%lld",
               name_, VEKT_FID(table_.inode().primaryFid()), err, rows);
    return err;
  }

 private:
  int Loop(int* rowsSeen) {
    int numRetries = 0;
    while (true) {
      request_.set_schemaversion(table_.schemaVersion());
      reply_.Clear();
      const int sent = DBJsonUpdateAndGetRPC(table_.core, table_.ref(), tablet_.fid(), &request_,
                                             &reply_, payload_);
      int err = uag_->processResponse(&reply_, sent);
      if (reply_.schemaversionold()) updateSchema_ = true;
      if (err == ERANGE) {
        VEKT_TRACE(ApiCommon, Debug,
                   "Table %s, ERANGE in UpdateAndGet operation. Retrying with new tablet.", name_);
        table_.state.InvalidateTabletEntry(tablet_);
        SleepFor(backoff_.Next());
        if (const int lookupErr = table_.state.GetTabletEntry(key_, &tablet_)) return lookupErr;
        continue;
      }
      if (err == ESTALE) {
        const Fid sentTo(request_.tablet());
        table_.state.InvalidateTabletEntry(tablet_);
        if (const int lookupErr = table_.state.GetTabletEntry(key_, &tablet_)) return lookupErr;
        if (TabletMoved(sentTo, tablet_.fid())) {
          VEKT_TRACE(ApiCommon, Debug,
                     "Table %s, ESTALE in UpdateAndGet operation. Retrying with new tablet.",
                     name_);
          continue;
        }
        VEKT_TRACE(ApiCommon, Err, "Error in UpdateAndGet operation for table %s, error %s(%lld)",
                   name_, "Stale File handle", ESTALE);
      } else if (err != 0) {
        if (err == EOPNOTSUPP) {
          VEKT_TRACE(ApiCommon, Err,
                     "Cannot perform UpdateAndGet since the bulkload attributeis set on the table");
        }
        VEKT_TRACE(ApiCommon, Err,
                   "Error in UpdateAndGet operation for table %s accessErr=%s (%lld).", name_,
                   AccessText(err), err);
      } else if (reply_.status() != 0) {
        err = reply_.status();
        VEKT_TRACE(ApiCommon, Err, "Error in UpdateAndGetResponse for table %s, error: %s(%lld)",
                   name_, STRERROR(err), err);
        return err;
      }

      const int numReq = request_.rows_size();
      const int rows = reply_.rows_size();
      *rowsSeen = rows;
      if (rows != numReq) {
        VEKT_TRACE(ApiCommon, Err,
                   "Invalid response for table %s, tablet %llu.%llu.%llu, requested  = %lld, "
                   "response = %lld",
                   name_, VEKT_FID(tablet_.fid()), numReq, rows);
        return err != 0 ? err : EINVAL;
      }
      int succeeded = 0;
      int retry = 0;
      int erange = 0;
      int errRows = 0;
      for (int i = 0; i < rows; ++i) {
        const UpdateAndGetResponse_Row& row = reply_.rows(i);
        if (row.condition_status() != 0) {
          uag_->setConditionSuccess(false);
          continue;
        }
        switch (row.update_status()) {
          case 0:
            ++succeeded;
            break;
          case ERANGE:
            ++erange;
            break;
          case EAGAIN:
            ++retry;
            break;
          case EINVAL:
            VEKT_TRACE(ApiCommon, Err,
                       "Invalid UpdateAndGet request for table %s,  tablet %llu.%llu.%llu, Row = "
                       "%lld.",
                       name_, VEKT_FID(tablet_.fid()), i);
            ++errRows;
            err = EINVAL;
            break;
          case EACCES:
            VEKT_TRACE(ApiCommon, Err,
                       "Permission denied for UpdateAndGet on table %s: %s, tablet %llu.%llu.%llu, "
                       "Row = %lld.",
                       name_, AccessText(EACCES), VEKT_FID(tablet_.fid()), i);
            ++errRows;
            err = EACCES;
            break;
          default:
            VEKT_TRACE(ApiCommon, Err,
                       "Table %s, tablet %llu.%llu.%llu, unknown status %lld received for row "
                       "#%lld",
                       name_, VEKT_FID(tablet_.fid()), row.update_status(), i);
            ++errRows;
            err = EINVAL;
        }
      }
      VEKT_TRACE(ApiCommon, Debug,
                 "UpdateAndGet: table %s, tablet %llu.%llu.%llu, [success = %lld, retry = %lld, "
                 "erange = %lld, errRows = %lld ] rows=%lld err=%lld",
                 name_, VEKT_FID(tablet_.fid()), succeeded, retry, erange, errRows, rows, err);

      if (err != 0 || errRows == rows) {
        if (err == 0) err = EINVAL;
        VEKT_TRACE(ApiCommon, Err,
                   "UpdateAndGet: FATAL error for table %s, tablet %llu.%llu.%llu, error = %lld",
                   name_, VEKT_FID(tablet_.fid()), err);
        return err;
      }
      if (succeeded == rows) {
        VEKT_TRACE(ApiCommon, Debug,
                   "UpdateAndGet: Table %s, tablet %llu.%llu.%llu, SUCCESS rows = %lld", name_,
                   VEKT_FID(tablet_.fid()), rows);
        return 0;
      }
      if (retry == rows) {
        const auto pause = backoff_.Next();
        VEKT_TRACE(ApiCommon, Debug,
                   "UpdateAndGet: Table %s, tablet %llu.%llu.%llu, Retrying op again backing off "
                   "%lld",
                   name_, VEKT_FID(tablet_.fid()), pause.count());
        SleepFor(pause);
      } else if (erange == rows) {
        VEKT_TRACE(ApiCommon, Debug,
                   "UpdateAndGet: Table %s, tablet %llu.%llu.%llu, Retrying op again with updated "
                   "tablet",
                   name_, VEKT_FID(tablet_.fid()));
        if (const int lookupErr = Relocate()) {
          VEKT_TRACE(ApiCommon, Debug, "UpdateAndGet, error refreshing tablet entry");
          return lookupErr;
        }
      } else {
        // Rows that ended apart: resend while one of them says to.
        err = 0;
        int countUpdateErr = 0;
        bool needRetry = false;
        for (int i = 0; i < rows; ++i) {
          const int status = reply_.rows(i).update_status();
          if (status == 0) continue;
          ++countUpdateErr;
          if (err == 0) err = status;
          if (status == ERANGE) {
            if (const int lookupErr = Relocate()) {
              VEKT_TRACE(ApiCommon, Debug, "UpdateAndGet, error refreshing tablet entry for row %d",
                         i);
              return lookupErr;
            }
            err = 0;
            needRetry = true;
          } else if (status == EAGAIN) {
            needRetry = true;
          }
        }
        VEKT_TRACE(ApiCommon, Debug, "Need retrying %lld errCount=%lld num=%lld", needRetry,
                   countUpdateErr, numRetries);
        if (!needRetry) return err;
      }
      if (++numRetries == kMaxCountedRetries) {
        VEKT_TRACE(ApiCommon, Err, "FATAL : Too many retries");
        return EINVAL;
      }
    }
  }

  // Drops the tablet, waits, and looks the row's tablet up again.
  int Relocate() {
    table_.state.InvalidateTabletEntry(tablet_);
    SleepFor(backoff_.Next());
    return table_.state.GetTabletEntry(key_, &tablet_);
  }

  std::string AccessText(int err) const {
    return FailureText(err, request_.creds().uid(),
                       reply_.has_accessresp() ? &reply_.accessresp() : nullptr);
  }

  ApiCommonUpdateAndGet* const uag_;
  OpTable& table_;
  const std::string name_;
  const std::string_view key_;
  TabletEntry& tablet_;
  UpdateAndGetRequest& request_;
  const std::span<const iovec> payload_;
  UpdateAndGetResponse reply_;
  TabletBackoff backoff_;
  bool updateSchema_ = false;
};

int UpdateDocument(ApiCommonUpdateAndGet* uag, OpTable& table, bool shouldFlush,
                   std::string_view key, const StringRef* recordRefs, const int* familyIds,
                   int numFam, const uint8_t* serRowConstraint, int serRowConstraintSz,
                   const StringRef& cond, bool isDelete, bool isMutationRecord, bool isChangelog) {
  const std::string name = table.name();
  VEKT_TRACE(ApiCommon, Debug,
             "-- Enter API UpdateAndGetRPC -- table %s, fid=%llu.%llu.%llu numfam=%lld", name,
             VEKT_FID(table.inode().primaryFid()), numFam);
  if (shouldFlush) {
    if (const int err = FlushRowRange(table, key, name)) return err;
  }
  TabletEntry tablet;
  if (const int err = table.state.GetTabletEntry(key, &tablet)) {
    if (!table.isJson()) {
      VEKT_TRACE(ApiCommon, Err, "Failed to get table entry for %s, key=%s with err=%lld", name,
                 PrintableKey(key).c_str(), err);
    }
    return err;
  }
  CredentialsMsg creds;
  if (const int err = table.core.AddCredentials(&creds)) {
    VEKT_TRACE(ApiCommon, Err, "Failed to add credentials - table: %s, err=%lld", name, err);
    return err;
  }

  if (numFam < 0 || serRowConstraintSz < 0) return EINVAL;
  std::vector<std::string_view> records;
  records.reserve(static_cast<size_t>(numFam));
  uint64_t recordBytes = 0;
  for (int i = 0; i < numFam; ++i) {
    std::string_view record = recordRefs[i].view();
    // An update that empties a family sends the family's delete document.
    if (record.empty() && !isDelete) record = FamilyDeleteDocument();
    records.push_back(record);
    recordBytes += record.size();
  }
  VEKT_TRACE(ApiCommon, Debug, "-- Sending UpdateAndGetRPC: cond = %lld rec=%lldkeySz=%lld",
             cond.size(), recordBytes, key.size());
  if (cond.size() + recordBytes == 0) {
    VEKT_TRACE(ApiCommon, Err, "Invalid condition and records fields.");
    return EINVAL;
  }
  // The row's lengths are 32-bit on the wire.
  const uint64_t total = uint64_t{key.size()} + recordBytes + cond.size();
  if (total > INT32_MAX) {
    VEKT_TRACE(ApiCommon, Err, "UpdateAndGet row of %llu bytes for table %s is too large", total,
               name);
    return E2BIG;
  }

  UpdateAndGetRequest request;
  *request.mutable_creds() = creds;
  if (isChangelog) request.set_isreplop(true);
  UpdateAndGetRequest_RowWithCondition& row = *request.add_rows();
  CompressedRow& crow = *row.add_mutations();
  crow.set_isdelete(isDelete);
  crow.set_compressedkeylength(static_cast<uint32_t>(key.size()));
  if (!isDelete) {
    for (int i = 0; i < numFam; ++i) {
      FamilyValueIndex& family = *crow.add_families();
      family.set_id(familyIds[i]);
      family.set_length(static_cast<uint32_t>(records[i].size()));
    }
  }
  row.set_filtermsglength(static_cast<uint32_t>(cond.size()));
  row.set_ismutation(isMutationRecord);

  PayloadPages pages(total);
  pages.Append(key);
  for (const std::string_view record : records) pages.Append(record);
  if (serRowConstraintSz != 0 &&
      !row.mutable_readconstraint()->ParseFromArray(serRowConstraint, serRowConstraintSz)) {
    VEKT_TRACE(ApiCommon, Err, "Failed to parse the rowconstraint");
    return EINVAL;
  }
  pages.Append(cond.view());
  crow.set_payloadlength(static_cast<uint32_t>(total));
  pages.Trim(total);
  VEKT_TRACE(ApiCommon, Debug, "CRC: last=%lld niov=%lldtotal=%lld",
             pages.iovs().empty() ? 0 : pages.iovs().back().iov_len, pages.iovs().size(), total);
  crow.set_crc(XorCrc32::Compute(pages.iovs().data(), static_cast<int>(pages.iovs().size())));
  return Exchange(uag, table, key, tablet, request, pages.iovs()).Run();
}

}  // namespace

int apiCommonUpdateAndGetRPC(ApiCommonUpdateAndGet* uag, OpTable& table, bool shouldFlush,
                             const StringRef* key, const StringRef* recordRefs,
                             const int* familyIds, int numFam, const uint8_t* serRowConstraint,
                             int serRowConstraintSz, const StringRef& cond, bool isDelete,
                             bool isMutationRecord, bool isChangelog) {
  const int err = UpdateDocument(uag, table, shouldFlush, key->view(), recordRefs, familyIds,
                                 numFam, serRowConstraint, serRowConstraintSz, cond, isDelete,
                                 isMutationRecord, isChangelog);
  uag->setStatus(err);
  return err;
}

}  // namespace vekt::fs
