#include "minicluster/services/tables.h"

#include <algorithm>
#include <climits>
#include <compare>
#include <span>

#include "minicluster/model/documents.h"
#include "minicluster/model/row_cells.h"
#include "minicluster/services/tickets.h"
#include "proto/dbfilters.pb.h"

namespace vekt::fs::minicluster {
namespace {

constexpr int64_t kDocumentVersion = 0;

}  // namespace

TabletRecord ServedTablet(Call& call, const FidMsg& fid) { return *SharedServedTablet(call, fid); }

std::shared_ptr<const TabletRecord> SharedServedTablet(Call& call, const FidMsg& fid) {
  call.SharedContainer(fid.cid());
  return SharedTablet(call.txn, fid);
}

void RequireKeyIn(const TabletRecord& tablet, std::string_view key) {
  Require(Holds(tablet, key), ERANGE);
}

bool RefusesRow(const TabletRecord& tablet, std::string_view key) {
  return !tablet.enodevkeys().empty() && std::ranges::count(tablet.enodevkeys(), key) > 0;
}

bool Sealed(const Call& call, const TableRecord& table) {
  return call.invocation.ticket != nullptr && table.wiresecure();
}

std::string_view OpenRequestData(const Call& call, const TableRecord& table, const Key* key,
                                 uint32_t encryptedLength, std::string& opened) {
  const std::string_view data = call.invocation.data;
  if (!key) {
    Require(!Sealed(call, table) || data.empty(), EILSEQ);
    return data;
  }
  Require(encryptedLength == data.size(), EINVAL);
  std::optional<std::string> unsealed = Unseal(*key, data);
  Require(unsealed.has_value(), EBADMSG);
  opened = std::move(*unsealed);
  return opened;
}

std::optional<Key> SealReplyData(Call& call, const TableRecord& table) {
  if (!Sealed(call, table)) return std::nullopt;
  Key key = RandomKey();
  SealInPlace(key, call.replyData);
  return key;
}

namespace {

struct TableKind {
  bool document = false;
  bool stream = false;
};

// Asked for each row that a call reads or writes: the answer for the attributes last read is kept.
TableKind KindOf(const TableRecord& table) {
  thread_local std::string lastAttr;
  thread_local TableKind last;
  thread_local bool known = false;
  if (known && table.attr() == lastAttr) return last;
  TableAttr attr;
  const bool read = attr.ParseFromString(table.attr());
  // A stream's table is a JSON table too, told apart by its own flag: its scans have a time index.
  last = {.document = read && attr.json() && !attr.isrunneltable(),
          .stream = read && attr.isrunneltable()};
  lastAttr = table.attr();
  known = true;
  return last;
}

}  // namespace

bool IsDocumentTable(const TableRecord& table) { return KindOf(table).document; }

bool IsStreamTable(const TableRecord& table) { return KindOf(table).stream; }

std::string FamilyPath(const TableRecord& table, int32_t family) {
  for (const TableFamily& each : table.families()) {
    ColumnFamilyAttr attr;
    if (each.id() == family && attr.ParseFromString(each.attr())) return attr.jsonfamilypath();
  }
  return "";
}

void RequireFamily(const TableRecord& table, int32_t family) {
  Require(std::ranges::count(table.families(), family, &TableFamily::id) > 0, EINVAL);
}

SentRow TakeRow(const TableRecord& table, const CompressedRow& row, std::string_view& data,
                int64_t defaultTime, bool document, std::string* trailing) {
  SentRow sent;
  std::vector<RowDescription::Family> families;
  TakeRow(table, Describe(row, families), data, defaultTime, sent, document || IsStreamTable(table),
          trailing);
  return sent;
}

void TakeRow(const TableRecord& table, const RowDescription& row, std::string_view& data,
             int64_t defaultTime, SentRow& sent, bool whole, std::string* trailing) {
  Require(row.payloadLength <= data.size(), EINVAL);
  Require(row.keyLength > 0 && row.keyLength <= row.payloadLength, EINVAL);
  const std::string_view payload = data.substr(0, row.payloadLength);
  Require(RowChecksum(payload) == row.crc, EBADMSG);
  data.remove_prefix(payload.size());

  sent.key.assign(payload.substr(0, row.keyLength));
  sent.isDelete = row.isDelete;
  sent.deleteTime = row.hasTimestamp ? row.timestamp : defaultTime;
  std::string_view cells = payload.substr(row.keyLength);
  // A document family keeps one version, which every put replaces.
  size_t families = 0;
  for (const RowDescription::Family& family : row.families) {
    RequireFamily(table, family.id);
    Require(family.length <= cells.size(), EINVAL);
    const std::string_view piece = cells.substr(0, family.length);
    if (families == sent.families.size()) sent.families.emplace_back();
    auto& [id, read] = sent.families[families++];
    id = family.id;
    if (whole) {
      read.rowCells.clear();
      read.columns.resize(1);
      read.columns.front().name.clear();
      read.columns.front().cells.assign(1,
                                        {.time = kDocumentVersion, .payload = std::string(piece)});
    } else {
      Require(ReadCellsInto(piece, defaultTime, read), EINVAL);
    }
    cells.remove_prefix(family.length);
  }
  sent.families.resize(families);
  if (trailing != nullptr) {
    *trailing = std::string(cells);
  } else {
    Require(cells.empty(), EINVAL);
  }
}

namespace {

bool RowExists(const std::optional<RowRecord>& row) { return row && !row->families().empty(); }

// A row filter whose null comparator holds exactly when the row is absent.
bool RowConditionHolds(const std::optional<RowRecord>& row, const FilterMsg& message) {
  RowFilterProto filter;
  Require(filter.ParseFromString(message.serializedstate()), EINVAL);
  const FilterComparatorProto& compare = filter.filtercomparator();
  Require(compare.comparator().name() == "8543f5eb", EOPNOTSUPP);
  Require(compare.compareop() == EQUAL || compare.compareop() == NOT_EQUAL, EOPNOTSUPP);
  return (compare.compareop() == EQUAL) != RowExists(row);
}

bool IsInteger(const DocumentValue& value) {
  return value.type >= DocumentValue::kInt8 && value.type <= DocumentValue::kInt64;
}

// An ordered comparison of a stored field with the condition's value, the field on the left:
// LESS_OR_EQUAL holds for a field that is at most the value. Integers compare as numbers of any
// width, strings by their bytes; a field that is absent, or of another kind, never holds.
// A condition on a value of another kind is not supported.
bool OrderHolds(CompareOpProto op, const DocumentValue* field, const DocumentValue& wanted) {
  const bool numbers = IsInteger(wanted);
  Require(numbers || wanted.type == DocumentValue::kString, EOPNOTSUPP);
  if (field == nullptr) return false;
  std::strong_ordering order = std::strong_ordering::equal;
  if (numbers) {
    if (!IsInteger(*field)) return false;
    order = field->number <=> wanted.number;
  } else {
    if (field->type != DocumentValue::kString) return false;
    order = field->bytes <=> wanted.bytes;
  }
  switch (op) {
    case LESS:
      return order < 0;
    case LESS_OR_EQUAL:
      return order <= 0;
    case GREATER_OR_EQUAL:
      return order >= 0;
    case GREATER:
      return order > 0;
    default:
      return false;
  }
}

bool FieldConditionHolds(const TableRecord& table, const std::optional<RowRecord>& row,
                         const FilterMsg& message) {
  ConditionFilterProto condition;
  Require(condition.ParseFromString(message.serializedstate()), EINVAL);
  const FilterComparatorProto& compare = condition.filtercomparator();
  const std::string& comparator = compare.comparator().name();
  const bool isNull = comparator == "8543f5eb";
  // The comparable of "45a94888" is a stored document whose field "X" holds the value.
  const bool isDocument = comparator == "45a94888";
  Require(isNull || isDocument || comparator == "05f39865", EOPNOTSUPP);
  const CompareOpProto op = compare.compareop();
  const bool ordered = op == LESS || op == LESS_OR_EQUAL || op == GREATER_OR_EQUAL || op == GREATER;
  Require(op == EQUAL || (!isNull && op == NOT_EQUAL) || (isDocument && ordered), EOPNOTSUPP);
  const std::string& path = condition.fieldpath();
  if (path.empty()) {
    Require(isNull, EOPNOTSUPP);
    return !RowExists(row);
  }

  // The family's document holds the value at its own path under "v". A stream's conditions name
  // the field inside the family's document already.
  RequireFamily(table, condition.familyid());
  const std::string familyPath = FamilyPath(table, condition.familyid());
  std::string inFamily = path;
  if (!familyPath.empty() && !IsStreamTable(table)) {
    Require(path.starts_with(familyPath), EINVAL);
    inFamily = "v" + path.substr(familyPath.size());
  }
  const DocumentValue* value = nullptr;
  std::optional<DocumentValue> document;
  if (row) {
    if (const std::optional<StoredCell> stored = Newest(*row, condition.familyid(), "")) {
      document = ReadDocument(stored->payload());
      Require(document.has_value(), EINVAL);
      value = ValueAt(*document, inFamily);
    }
  }
  if (isNull) return value == nullptr || value->type == DocumentValue::kNull;
  BinaryComparatorProto wanted;
  Require(wanted.ParseFromString(compare.comparator().serializedcomparator()), EINVAL);
  bool equal = false;
  if (isDocument) {
    const std::optional<DocumentValue> reference = ReadDocument(wanted.comparable());
    Require(reference.has_value(), EINVAL);
    const DocumentValue* x = ValueAt(*reference, "X");
    Require(x != nullptr, EINVAL);
    if (ordered) return OrderHolds(op, value, *x);
    equal = value != nullptr && value->Text() == x->Text();
  } else {
    equal = value != nullptr && value->Text() == wanted.comparable();
  }
  return op == EQUAL ? equal : !equal;
}

bool ConditionMessageHolds(const TableRecord& table, const std::optional<RowRecord>& row,
                           const FilterMsg& message, int depth) {
  Require(depth <= kMostFilterDepth, EINVAL);
  if (message.id() == "8cbdcd12") return FieldConditionHolds(table, row, message);
  if (message.id() == "469dbd04") return RowConditionHolds(row, message);
  Require(message.id() == "a42ebf64", EOPNOTSUPP);
  FilterListProto list;
  Require(list.ParseFromString(message.serializedstate()), EINVAL);
  const bool any = list.operator_() == FilterListProto::MUST_PASS_ONE;
  Require(any || list.operator_() == FilterListProto::MUST_PASS_ALL, EINVAL);
  for (const FilterMsg& member : list.filters()) {
    if (ConditionMessageHolds(table, row, member, depth + 1) == any) return any;
  }
  return !any;
}

}  // namespace

bool DocumentConditionHolds(const TableRecord& table, const std::optional<RowRecord>& row,
                            std::string_view filter) {
  FilterMsg message;
  Require(message.ParseFromArray(filter.data(), static_cast<int>(filter.size())), EINVAL);
  return ConditionMessageHolds(table, row, message, 0);
}

namespace {

// Which cells a read keeps. A filter sees every version in the range, and only those it keeps
// count.
ReadLimits LimitsOf(const RowConstraint& constraint, bool filtered) {
  ReadLimits limits;
  if (constraint.has_mintimestamp()) limits.minTime = constraint.mintimestamp();
  // The constraint's upper bound is the first time left out.
  if (constraint.has_maxtimestamp()) {
    limits.maxTime =
        constraint.maxtimestamp() == INT64_MIN ? INT64_MIN : constraint.maxtimestamp() - 1;
  }
  limits.maxVersions = filtered ? INT_MAX : constraint.maxversions();
  return limits;
}

// Visits the families that a read asks for, in the table's order or in the constraint's, with
// the columns asked for of each in `limits`.
template <typename Visit>
void ForEachWantedFamily(const TableRecord& table, const RowConstraint& constraint,
                         ReadLimits& limits, Visit visit) {
  const bool allFamilies = constraint.readallcfs() || constraint.qualifiers().empty();
  const int wanted = allFamilies ? table.families_size() : constraint.qualifiers_size();
  for (int i = 0; i < wanted; ++i) {
    if (allFamilies) {
      limits.columns = nullptr;
      visit(table.families(i).id());
    } else {
      const Qualifier& qualifier = constraint.qualifiers(i);
      RequireFamily(table, qualifier.family());
      limits.columns = &qualifier.qualifiers();
      visit(qualifier.family());
    }
  }
}

}  // namespace

bool ReadRowInto(const TableRecord& table, const RowRecord& row, const RowConstraint& constraint,
                 google::protobuf::RepeatedPtrField<FamilyValueIndex>& values, TableFilter* filter,
                 std::string& out) {
  ReadLimits limits = LimitsOf(constraint, filter != nullptr);
  const auto visit = [&](auto read) {
    ForEachWantedFamily(table, constraint, limits, [&](int32_t id) {
      if (const StoredFamily* family = FindFamily(row, id)) read(id, *family);
    });
  };

  // A stream's rows (messages, topics, cursors, assignments) are documents too.
  if (IsDocumentTable(table) || IsStreamTable(table)) {
    // Only filters that decide by the key: a document has no cells of its own to judge.
    if (filter != nullptr) {
      Require(filter->KeysOnly(), EOPNOTSUPP);
      filter->Reset();
      if (filter->DropRowKey(row.key())) return false;
    }
    visit([&](int32_t id, const StoredFamily&) {
      const std::optional<std::string_view> document = NewestPayload(row, id, "");
      if (!document || document->empty()) return;
      // Columns named in a family are field paths inside its document: only what lies on them
      // comes back, and a family left with nothing does not.
      std::string_view piece = *document;
      std::optional<std::string> projected;
      if (limits.columns != nullptr && !limits.columns->empty()) {
        const std::vector<std::string_view> paths(limits.columns->begin(), limits.columns->end());
        projected = ProjectDocument(piece, paths);
        Require(projected.has_value(), EOPNOTSUPP);
        if (projected->empty()) return;
        piece = *projected;
      }
      FamilyValueIndex& value = *values.Add();
      value.set_id(id);
      value.set_length(static_cast<uint32_t>(piece.size()));
      out += piece;
    });
    return true;
  }
  if (!filter) {
    visit([&](int32_t id, const StoredFamily& family) {
      const size_t start = out.size();
      if (!AppendFamily(family, limits, out)) return;
      FamilyValueIndex& value = *values.Add();
      value.set_id(id);
      value.set_length(static_cast<uint32_t>(out.size() - start));
    });
    return true;
  }

  std::vector<std::pair<int32_t, FamilyCells>> read;
  visit([&](int32_t id, const StoredFamily& family) {
    FamilyCells cells = ReadFamily(family, limits);
    if (!cells.columns.empty()) read.emplace_back(id, std::move(cells));
  });
  if (!PassRow(*filter, row.key(), read, constraint.maxversions())) return false;
  for (const auto& [id, cells] : read) {
    const std::string written = WriteCells(cells);
    FamilyValueIndex& value = *values.Add();
    value.set_id(id);
    value.set_length(static_cast<uint32_t>(written.size()));
    out += written;
  }
  return true;
}

void ReadVersionsInto(const TableRecord& table, std::span<const StoredVersion> versions,
                      const RowConstraint& constraint,
                      google::protobuf::RepeatedPtrField<FamilyValueIndex>& values,
                      std::string& out) {
  VersionsReader(table, constraint).Read(versions, values, out);
}

VersionsReader::VersionsReader(const TableRecord& table, const RowConstraint& constraint)
    : limits_(LimitsOf(constraint, false)) {
  ForEachWantedFamily(table, constraint, limits_, [&](int32_t id) {
    families_.push_back({id, limits_.columns});
  });
}

void VersionsReader::Read(std::span<const StoredVersion> versions,
                          google::protobuf::RepeatedPtrField<FamilyValueIndex>& values,
                          std::string& out) {
  for (const Family& family : families_) {
    // A family's versions lie together.
    const auto first = std::ranges::find(versions, family.id, &StoredVersion::family);
    const auto last = std::find_if(
        first, versions.end(), [&](const StoredVersion& each) { return each.family != family.id; });
    if (first == last) continue;
    limits_.columns = family.columns;
    const size_t start = out.size();
    if (!AppendVersions({first, last}, limits_, out)) continue;
    FamilyValueIndex& value = *values.Add();
    value.set_id(family.id);
    value.set_length(static_cast<uint32_t>(out.size() - start));
  }
}

int32_t MaxVersions(const TableRecord& table, int32_t family) {
  // Asked for each family of each row that a put writes: the answers for the attributes last read
  // are kept.
  thread_local std::vector<std::pair<std::string, int32_t>> known;
  for (const TableFamily& each : table.families()) {
    if (each.id() != family) continue;
    for (const auto& [attrs, most] : known) {
      if (attrs == each.attr()) return most;
    }
    ColumnFamilyAttr attr;
    attr.ParseFromString(each.attr());
    if (known.size() == 16) known.clear();
    known.emplace_back(each.attr(), attr.schfamily().maxversions());
    return known.back().second;
  }
  return 0;
}

RowWriter::RowWriter(const TableRecord& table, const TabletRecord& tablet)
    : stream_(IsStreamTable(table)), rows_(RowsKey(tablet.fid())) {
  limits_.reserve(static_cast<size_t>(table.families_size()));
  for (const TableFamily& family : table.families()) {
    limits_.emplace_back(family.id(), MaxVersions(table, family.id()));
  }
}

int32_t RowWriter::Limit(int32_t family) const {
  for (const auto& [id, most] : limits_) {
    if (id == family) return most;
  }
  return 0;
}

void RowWriter::Store(Txn& txn, TabletRecord& tablet, const SentRow& sent, int64_t time) const {
  // Each family's limit of versions, 0 for none.
  thread_local std::vector<size_t> keeps;
  keeps.clear();
  bool limited = false, allLimited = true;
  for (const auto& [id, cells] : sent.families) {
    const int32_t most = Limit(id);
    keeps.push_back(most > 0 ? static_cast<size_t>(most) : 0);
    limited = limited || most > 0;
    allLimited = allLimited && most > 0;
  }
  // Each row's keys are made where the thread's last row's were.
  thread_local std::string prefix;
  // The common put: a version of each column into families that keep few, none deleted.
  if (!stream_ && limited && allLimited &&
      RowCells::PutTrimmed(txn, tablet, rows_, sent.key, sent.families, keeps, prefix)) {
    return;
  }
  // Only the versions written and deleted are touched, not the rest of the row.
  RowCells row(txn, tablet, rows_, sent.key, {.versions = limited, .putTime = stream_},
               std::move(prefix));
  if (sent.isDelete && sent.families.empty()) row.DeleteAll(sent.deleteTime);
  for (size_t i = 0; i < sent.families.size(); ++i) {
    row.Apply(sent.families[i].first, sent.families[i].second, keeps[i]);
  }
  for (size_t i = 0; i < sent.families.size(); ++i) {
    if (keeps[i] > 0) row.KeepNewest(sent.families[i].first, keeps[i]);
  }
  row.Finish(time);
  prefix = std::move(row).TakeStorage();
}

}  // namespace vekt::fs::minicluster
