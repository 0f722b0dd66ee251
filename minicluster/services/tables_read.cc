// The table service: gets, gets across tablets, and scans.
#include <algorithm>
#include <optional>
#include <string_view>

#include "minicluster/services/services.h"
#include "minicluster/services/tables.h"

namespace vekt::fs::minicluster {
namespace {

constexpr int64_t kRowsPerScan = 1000;

template <typename Request, typename Reply>
void NoteSchema(const Request& request, const TableRecord& table, Reply& reply) {
  if (request.has_schemaversion() && request.schemaversion() < table.schemaversion()) {
    reply.set_schemaversionold(true);
  }
}

// Reads the rows of one tablet into `data`, with offsets from `base`, and returns the table. Each
// row meets its filter afresh; a shared constraint or filter stands for those of the rows.
std::shared_ptr<const TableRecord> ReadRows(Call& call, const GetRequest& request,
                                            const RowConstraint* shared,
                                            const FilterMsg* sharedFilter, GetResponse& reply,
                                            std::string& data, size_t base) {
  const auto keptTablet = SharedServedTablet(call, request.tablet());
  const TabletRecord& tablet = *keptTablet;
  auto kept = SharedTable(call.txn, tablet.table());
  const TableRecord& table = *kept;
  std::vector<std::unique_ptr<TableFilter>> filters;
  for (const GetRequest_Row& key : request.keys()) {
    const FilterMsg* filter = sharedFilter       ? sharedFilter
                              : key.has_filter() ? &key.filter()
                                                 : nullptr;
    filters.push_back(filter ? ReadFilter(*filter, table) : nullptr);
  }
  RowRecord stored;
  for (int i = 0; i < request.keys_size(); ++i) {
    const GetRequest_Row& key = request.keys(i);
    GetResponse_Row& row = *reply.add_rows();
    const int status = key.key().empty()               ? EINVAL
                       : !Holds(tablet, key.key())     ? ERANGE
                       : RefusesRow(tablet, key.key()) ? ENODEV
                                                       : 0;
    row.set_row_status(status);
    if (status != 0) continue;
    row.set_offset(static_cast<uint32_t>(data.size() - base));
    if (!FindRow(call.txn, tablet, key.key(), stored)) continue;
    ReadRowInto(table, stored, shared ? *shared : key.constraint(), *row.mutable_values(),
                filters[i].get(), data);
  }
  return kept;
}

void Get(Call& call, const GetRequest& request, GetResponse& reply) {
  // Held here: the store's cache may let go of the record while the reply is made.
  const auto kept = ReadRows(call, request, nullptr, nullptr, reply, call.replyData, 0);
  const TableRecord& table = *kept;
  NoteSchema(request, table, reply);
  if (const auto key = SealReplyData(call, table)) {
    *reply.mutable_getkey() = *key;
    reply.set_encryptedlength(static_cast<uint32_t>(call.replyData.size()));
  }
  reply.set_respsz(static_cast<uint32_t>(call.replyData.size()));
}

// One answer per tablet: a tablet that this node cannot serve fails its own answer only.
void MultiTabletGet(Call& call, const MultiTabletGetRequest& request,
                    MultiTabletGetResponse& reply) {
  std::shared_ptr<const TableRecord> table;
  for (const GetRequest& each : request.requests()) {
    GetResponse& response = *reply.add_responses();
    const size_t base = call.replyData.size();
    try {
      auto read = ReadRows(call, each, request.has_constraint() ? &request.constraint() : nullptr,
                           request.has_filter() ? &request.filter() : nullptr, response,
                           call.replyData, base);
      if (!table) table = std::move(read);
      response.set_status(0);
    } catch (const Refusal& refusal) {
      response.Clear();
      response.set_status(refusal.status);
      call.replyData.resize(base);
    }
  }
  if (!table) return;
  NoteSchema(request, *table, reply);
  if (const auto key = SealReplyData(call, *table)) {
    *reply.mutable_multitabletgetkey() = *key;
    reply.set_encryptedlength(static_cast<uint32_t>(call.replyData.size()));
  }
}

// A scan stops at the end of the range, at its limits, at the end of the tablet, or where its
// filter ends it. `nextkey` says where it goes on: the next row, the next tablet, or nowhere once
// the range or the filter is done. The reply carries the filter's state for the next request.
std::shared_ptr<const TableRecord> ScanRows(Call& call, const ScanRequest& request,
                                            ScanResponse& reply);

void Scan(Call& call, const ScanRequest& request, ScanResponse& reply) {
  const auto kept = ScanRows(call, request, reply);
  const TableRecord& table = *kept;
  if (const auto key = SealReplyData(call, table)) {
    *reply.mutable_scankey() = *key;
    reply.set_encryptedlength(static_cast<uint32_t>(call.replyData.size()));
  }
}

// ScanInto without a copy of the tablet or the table: every fetch of a scan reads them.
std::shared_ptr<const TableRecord> ScanRows(Call& call, const ScanRequest& request,
                                            ScanResponse& reply) {
  const auto keptTablet = SharedServedTablet(call, request.tablet());
  const TabletRecord& tablet = *keptTablet;
  auto kept = SharedTable(call.txn, tablet.table());
  const TableRecord& table = *kept;
  const std::string& start = request.startkey();
  RequireKeyIn(tablet, start);
  NoteSchema(request, table, reply);
  const std::unique_ptr<TableFilter> filter =
      request.has_filter() ? ReadFilter(request.filter(), table) : nullptr;
  const int64_t most =
      request.maxrows() > 0 ? std::min(request.maxrows(), kRowsPerScan) : kRowsPerScan;
  const auto inRange = [&](std::string_view key) {
    return request.endkey().empty() || key < request.endkey();
  };
  bool limited = false;
  uint64_t processed = 0;
  // A reply stops after the row that reaches its size: room for that much, grown only past it.
  if (request.bufsz() > 0) {
    call.replyData.reserve(std::min<size_t>(request.bufsz(), size_t{4} << 20) + (size_t{64} << 10));
  }
  // A stream's time index: a row put before the constraint's first time is passed over.
  const bool timeIndexed = IsStreamTable(table) && request.constraint().has_mintimestamp();
  // Without a filter, a table's rows are read where they lie, but for those that adopted spills add
  // to.
  const bool inPlace = !filter && !IsDocumentTable(table) && !IsStreamTable(table);
  std::optional<VersionsReader> versions;  // Made for the first row read in place.
  ScanStoredRows(call.txn, tablet, start, [&](const StoredRow& row) {
    if (!inRange(row.key()) || (filter && filter->AllRemaining())) return false;
    if (timeIndexed && row.putTime() < request.constraint().mintimestamp()) return true;
    if (reply.rows_size() == most || (request.bufsz() > 0 && !reply.rows().empty() &&
                                      call.replyData.size() >= request.bufsz())) {
      limited = true;
      reply.set_nextkey(row.key().data(), row.key().size());
      return false;
    }
    ++processed;
    const size_t start = call.replyData.size();
    call.replyData += row.key();
    // Read into the reply's own row, on its arena, and taken back if the filter drops the row.
    ScanRow& scanned = *reply.add_rows();
    if (inPlace && row.inPlace()) {
      if (!versions) versions.emplace(table, request.constraint());
      versions->Read(row.versions(), *scanned.mutable_values(), call.replyData);
    } else if (!ReadRowInto(table, row.record(), request.constraint(), *scanned.mutable_values(),
                            filter.get(), call.replyData)) {
      reply.mutable_rows()->RemoveLast();
      call.replyData.resize(start);
      return true;
    }
    scanned.set_keylength(static_cast<uint32_t>(row.key().size()));
    return true;
  });
  // The last tablet ends every range: an empty `nextkey` would send the client back to the start.
  const bool rangeEndsHere =
      tablet.endkey().empty() || (!request.endkey().empty() && request.endkey() <= tablet.endkey());
  if (filter && filter->AllRemaining()) {
    reply.clear_nextkey();
  } else if (!limited && !rangeEndsHere) {
    reply.set_nextkey(tablet.endkey());
  }
  if (filter) *reply.mutable_filter() = filter->State();
  reply.set_numrowsprocessed(processed);
  return kept;
}

}  // namespace

TableRecord ScanInto(Call& call, const ScanRequest& request, ScanResponse& reply) {
  return *ScanRows(call, request, reply);
}

void AddTableReadProcedures(Program& program) {
  program.Add(GetProc, Access::kRead, Get);
  program.Add(MultiTabletGetProc, Access::kRead, MultiTabletGet);
  program.Add(ScanProc, Access::kRead, Scan);
}

}  // namespace vekt::fs::minicluster
