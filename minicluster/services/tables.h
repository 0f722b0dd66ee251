// What the procedures of the table service share: which tablet a request may reach, the rows
// that a client sends, and the cells that go back.
//
// Rows travel as bulk data: per row its key, then the cells of each family in turn. A reply's
// data is the cells of the rows read, family after family, sealed when the table asks for it in
// a secure cluster.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "minicluster/model/cells.h"
#include "minicluster/model/rows.h"
#include "minicluster/model/tables.h"
#include "minicluster/services/program.h"
#include "minicluster/services/put_request.h"
#include "minicluster/services/table_filters.h"
#include "proto/dbserver.pb.h"

namespace vekt::fs::minicluster {

// The tablet that a request names, if this node serves it for the call's access: ENODEV, ESRCH
// and EROFS as Call::Container says, then ESTALE for a tablet that is gone.
TabletRecord ServedTablet(Call& call, const FidMsg& fid);
// The same without a copy, for a call that does not change it.
std::shared_ptr<const TabletRecord> SharedServedTablet(Call& call, const FidMsg& fid);
// ERANGE unless the tablet holds the key.
void RequireKeyIn(const TabletRecord& tablet, std::string_view key);
// Whether the server answers the row with ENODEV, as if its container had just moved away.
bool RefusesRow(const TabletRecord& tablet, std::string_view key);

// A secure cluster moves a wire-secure table's rows sealed.
bool Sealed(const Call& call, const TableRecord& table);

// The bulk data of a request: as it came, or opened with its key, if it has one, into `opened`.
// Plain data for a sealed table is refused with EILSEQ, data that does not open with EBADMSG.
std::string_view OpenRequestData(const Call& call, const TableRecord& table, const Key* key,
                                 uint32_t encryptedLength, std::string& opened);
// Seals the reply's data if the table asks for it, and returns the key if it did.
std::optional<Key> SealReplyData(Call& call, const TableRecord& table);

// One row as a client sends it, checked against its description.
struct SentRow {
  std::string key;
  std::vector<std::pair<int32_t, FamilyCells>> families;
  bool isDelete = false;  // Without families: of the whole row, up to `deleteTime`.
  int64_t deleteTime = 0;
};

// Takes the next row off `data`: EINVAL for lengths that do not add up or cells that do not read,
// EBADMSG for a checksum that does not match. The pieces of a document row are not read: each is
// kept whole, as the only version of the family's column "". With `trailing`, the row's payload
// may end in bytes that no family claims (a document update's condition), handed back there.
SentRow TakeRow(const TableRecord& table, const CompressedRow& row, std::string_view& data,
                int64_t defaultTime, bool document = false, std::string* trailing = nullptr);
// The same into `sent`, whose storage a loop over many rows uses again, for a caller that knows
// the table's kind: `whole` keeps every piece whole, as a document table's and a stream's are.
void TakeRow(const TableRecord& table, const RowDescription& row, std::string_view& data,
             int64_t defaultTime, SentRow& sent, bool whole, std::string* trailing = nullptr);

// Whether the stored row meets a document update's condition, a FilterMsg: a document condition
// (ConditionFilterProto) on one family's field, EQUAL or NOT_EQUAL to the comparable of a binary
// comparator (the field's text: strings as they are, integers in decimal, booleans as true or
// false) or of the document comparator (the field "X" of the document it holds), or EQUAL to a
// null comparator, which holds when the field is absent, or with an empty path when the row is;
// LESS, LESS_OR_EQUAL, GREATER_OR_EQUAL or GREATER than the document comparator's integer or
// string, the field on the left, which an absent field or one of another kind never is;
// a row filter with the null comparator, EQUAL when the row is absent, NOT_EQUAL when present; or
// a list of these that must all, or one, hold. EOPNOTSUPP for any other filter; EINVAL for one
// that does not parse. In a stream's table the field path is inside the family's document.
bool DocumentConditionHolds(const TableRecord& table, const std::optional<RowRecord>& row,
                            std::string_view filter);

// Reads one row as a constraint and a filter ask: appends the families' cells end to end to
// `out`, and lists each family that has any in `values`. False, with nothing added, if the filter
// drops the row. Of a document table or a stream's it appends each family's document whole: the
// constraint chooses families, not fields inside them, and a filter that looks past the row key
// is EOPNOTSUPP.
bool ReadRowInto(const TableRecord& table, const RowRecord& row, const RowConstraint& constraint,
                 google::protobuf::RepeatedPtrField<FamilyValueIndex>& values, TableFilter* filter,
                 std::string& out);
// The same without a filter, for a table that keeps cells rather than documents, from a row's
// versions where the store keeps them (StoredRow::versions).
void ReadVersionsInto(const TableRecord& table, std::span<const StoredVersion> versions,
                      const RowConstraint& constraint,
                      google::protobuf::RepeatedPtrField<FamilyValueIndex>& values,
                      std::string& out);
// ReadVersionsInto for the rows of one read, which share what the constraint asks of the table:
// EINVAL, as the first row is read, for a family that the table lacks.
class VersionsReader {
 public:
  VersionsReader(const TableRecord& table, const RowConstraint& constraint);
  void Read(std::span<const StoredVersion> versions,
            google::protobuf::RepeatedPtrField<FamilyValueIndex>& values, std::string& out);

 private:
  struct Family {
    int32_t id;
    const google::protobuf::RepeatedPtrField<std::string>* columns;  // Null: all of them.
  };
  ReadLimits limits_;
  std::vector<Family> families_;  // In the order that they are read.
};

// Stores what clients sent for rows of one tablet, which must hold them. What that asks of the
// table (its kind, each family's limit of versions) and the prefix of the tablet's rows are found
// once, as it is made, not for each row of a request. For the thread of the request's update.
class RowWriter {
 public:
  RowWriter(const TableRecord& table, const TabletRecord& tablet);
  void Store(Txn& txn, TabletRecord& tablet, const SentRow& sent, int64_t time) const;

  // Whether the family keeps one version, which a put writes over the column's only one.
  bool KeepsOne(int32_t family) const { return !stream_ && Limit(family) == 1; }
  // RowsKey of the tablet.
  std::string_view rows() const { return rows_; }

 private:
  // MaxVersions of each of the table's families, by id.
  int32_t Limit(int32_t family) const;

  std::vector<std::pair<int32_t, int32_t>> limits_;
  bool stream_;
  std::string rows_;  // RowsKey of the tablet.
};
// How many versions of each column the family keeps: 0, for one that sets no limit, keeps them all.
int32_t MaxVersions(const TableRecord& table, int32_t family);

// One scan's rows, appended to the call's reply data unsealed; returns the tablet's table.
TableRecord ScanInto(Call& call, const ScanRequest& request, ScanResponse& reply);
// Reads the fetch that follows the last scan that this thread served, if that stopped at a limit:
// for the thread that sends the scan's reply, once the reply has gone. The next fetch that asks
// for those rows, at the same version of the store, takes them as they were read.
void ReadScanAhead();

// A document table keeps one serialised document per family of a row, the only version of the
// family's column "", and reads it back as it was sent.
bool IsDocumentTable(const TableRecord& table);

// A stream's table keeps documents in every family, as a document table does: its rows are
// messages, topics, cursors and assignments. Its scans skip the rows put before the constraint's
// minimum time.
bool IsStreamTable(const TableRecord& table);

// EINVAL for a family that the table lacks.
void RequireFamily(const TableRecord& table, int32_t family);

}  // namespace vekt::fs::minicluster
