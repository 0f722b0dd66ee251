// The table service: gets, gets across tablets, and scans.
#include <algorithm>
#include <optional>
#include <string_view>

#include "minicluster/services/scan_reply.h"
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
// row meets its filter afresh; a shared constraint or filter stands for those of the rows. A row
// without a filter is read where the store keeps it, as a scan reads one, unless a spill adds to
// it.
std::shared_ptr<const TableRecord> ReadRows(Call& call, const GetRequest& request,
                                            const RowConstraint* shared,
                                            const FilterMsg* sharedFilter, GetResponse& reply,
                                            std::string& data, size_t base) {
  const auto keptTablet = SharedServedTablet(call, request.tablet());
  const TabletRecord& tablet = *keptTablet;
  auto kept = SharedTable(call.txn, tablet.table());
  const TableRecord& table = *kept;
  // Made before any row is read, so that a filter the table refuses fails the whole call.
  std::vector<std::unique_ptr<TableFilter>> filters;
  if (sharedFilter != nullptr || std::ranges::any_of(request.keys(), [](const GetRequest_Row& key) {
        return key.has_filter();
      })) {
    for (const GetRequest_Row& key : request.keys()) {
      const FilterMsg* filter = sharedFilter       ? sharedFilter
                                : key.has_filter() ? &key.filter()
                                                   : nullptr;
      filters.push_back(filter ? ReadFilter(*filter, table) : nullptr);
    }
  }
  const bool inPlace = !IsDocumentTable(table) && !IsStreamTable(table);
  StoredRow stored;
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
    if (!FindStoredRow(call.txn, tablet, key.key(), stored)) continue;
    const RowConstraint& constraint = shared ? *shared : key.constraint();
    TableFilter* const filter = filters.empty() ? nullptr : filters[i].get();
    if (filter == nullptr && inPlace && stored.inPlace()) {
      VersionsReader(table, constraint).Read(stored.versions(), *row.mutable_values(), data);
    } else {
      ReadRowInto(table, stored.record(), constraint, *row.mutable_values(), filter, data);
    }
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

// What a fetch of a scan read of a tablet's rows: whether it stopped at a limit, with the row to go
// on from as the reply's `nextkey`, and how many rows it passed to the reply.
struct ScanRead {
  bool limited = false;
  uint64_t processed = 0;
  int rows = 0;  // Of them, those that it passed to the reply.
};

// The most rows that one fetch passes to its reply.
int64_t MostRows(const ScanRequest& request) {
  return request.maxrows() > 0 ? std::min(request.maxrows(), kRowsPerScan) : kRowsPerScan;
}

// A fetch's rows in their wire form (scan_reply.h), kept out of the reply's message and written
// into its bytes as it goes.
struct ScanReplyRows {
  std::string_view rows;

  void Write(const ScanResponse& reply, std::string& out) const {
    WriteScanReply(reply, rows, out);
  }
};

// Where a fetch puts its rows: into the reply's own rows, or, given `wire`, appended there in their
// wire form, each read first into `scratch`, whose room serves from row to row.
class ScanRowsOut {
 public:
  explicit ScanRowsOut(ScanResponse& reply) : reply_(reply), count_(reply.rows_size()) {}
  // After the `before` rows that `wire` holds.
  ScanRowsOut(ScanResponse& reply, std::string& wire, ScanRow& scratch, int before = 0)
      : reply_(reply), wire_(&wire), scratch_(&scratch), count_(before) {}

  int count() const { return count_; }

  // The row to read the next one into; Keep or Drop ends it.
  ScanRow& Start() {
    if (wire_ == nullptr) return *reply_.add_rows();
    scratch_->Clear();
    return *scratch_;
  }
  void Keep() {
    if (wire_ != nullptr) AppendScanRow(*scratch_, *wire_);
    ++count_;
  }
  void Drop() {
    if (wire_ == nullptr) reply_.mutable_rows()->RemoveLast();
  }

 private:
  ScanResponse& reply_;
  std::string* wire_ = nullptr;
  ScanRow* scratch_ = nullptr;
  int count_ = 0;
};

// The rows of one fetch, from the request's start key on, into `rows` and `data`; the row to go on
// from into `reply`.
ScanRead ReadScanRows(const Txn& txn, const TabletRecord& tablet, const TableRecord& table,
                      const ScanRequest& request, TableFilter* filter, ScanResponse& reply,
                      ScanRowsOut& rows, std::string& data) {
  const int64_t most = MostRows(request);
  const auto inRange = [&](std::string_view key) {
    return request.endkey().empty() || key < request.endkey();
  };
  ScanRead read;
  // A reply stops after the row that reaches its size: room for that much, grown only past it.
  if (request.bufsz() > 0) {
    data.reserve(std::min<size_t>(request.bufsz(), size_t{4} << 20) + (size_t{64} << 10));
  }
  // A stream's time index: a row put before the constraint's first time is passed over.
  const bool timeIndexed = IsStreamTable(table) && request.constraint().has_mintimestamp();
  // Without a filter, a table's rows are read where they lie, but for those that adopted spills add
  // to.
  const bool inPlace = !filter && !IsDocumentTable(table) && !IsStreamTable(table);
  std::optional<VersionsReader> versions;  // Made for the first row read in place.
  ScanStoredRows(txn, tablet, request.startkey(), [&](const StoredRow& row) {
    if (!inRange(row.key()) || (filter && filter->AllRemaining())) return false;
    if (timeIndexed && row.putTime() < request.constraint().mintimestamp()) return true;
    if (rows.count() == most ||
        (request.bufsz() > 0 && rows.count() > 0 && data.size() >= request.bufsz())) {
      read.limited = true;
      reply.set_nextkey(row.key().data(), row.key().size());
      return false;
    }
    ++read.processed;
    const size_t start = data.size();
    data += row.key();
    // Taken back if the filter drops the row.
    ScanRow& scanned = rows.Start();
    if (inPlace && row.inPlace()) {
      if (!versions) versions.emplace(table, request.constraint());
      versions->Read(row.versions(), *scanned.mutable_values(), data);
    } else if (!ReadRowInto(table, row.record(), request.constraint(), *scanned.mutable_values(),
                            filter, data)) {
      rows.Drop();
      data.resize(start);
      return true;
    }
    scanned.set_keylength(static_cast<uint32_t>(row.key().size()));
    rows.Keep();
    ++read.rows;
    return true;
  });
  return read;
}

// The next fetch of a thread's last scan, read once that scan's reply has gone. A scanner asks for
// the rows that follow a reply once it has handled that reply, and the thread that sent it would
// wait idle meanwhile; the fetch then finds them read. They are taken only by the very request
// that they were read for (its bytes as the scanner writes them, compared with this node's
// writing of the same request), and only in a view that holds what they were read in (View): the
// same version of the store, which any write by any node moves on, and the same generation of its
// kept records, the tablet and the table that bound the rows. Otherwise the fetch reads afresh.
//
// The rows are kept in their wire form, so that the reply that takes them is its few other fields
// and a copy of those bytes. A fetch that does not take them reads its own into the same room.
class ReadAhead {
 public:
  static ReadAhead& OfThisThread() {
    thread_local ReadAhead ahead;
    return ahead;
  }

  // What the rows were read in. The version alone does not name the tablet and the table: a
  // reader's version may rarely be short of its view (Txn::version), so that a split or a schema
  // change would pass unseen, while the generation is read from the view itself.
  struct View {
    uint64_t version = 0;
    uint64_t generation = 0;

    static View Of(const Txn& txn) { return {txn.version(), txn.KeptGeneration()}; }
    bool operator==(const View&) const = default;
  };

  // What a fetch finds read ahead for it: nothing, all of its rows, or the first of them, which
  // ReadOn then follows with the rest.
  enum class Found { kNothing, kAll, kFirst };

  // Takes the rows read in `view` for `request` (`sent` its bytes as they came), or for the same
  // request with lower limits, if there are any, and lets go of any others. `rows` then views them
  // until this thread's next read.
  Found Take(const View& view, std::string_view sent, const ScanRequest& request,
             ScanResponse& reply, std::string& data, ScanRead& read, std::string_view& rows) {
    Found found = Found::kNothing;
    if (state_ == kRead && view_ == view) {
      found = request_ == sent ? Found::kAll : Extends(request) ? Found::kFirst : Found::kNothing;
    }
    if (found != Found::kNothing) {
      rows = wire_;
      if (found == Found::kAll && read_.limited) reply.set_nextkey(reply_.nextkey());
      read = read_;
      // The caller's buffer, empty, keeps its room for the next read.
      data.swap(data_);
    }
    Forget();
    return found;
  }

  // After the rows that Take found to be the first of `request`'s, reads the rest into the same
  // room, as a read of the whole would have gone on; `first` is what Take gave.
  ScanRead ReadOn(const Txn& txn, const TabletRecord& tablet, const TableRecord& table,
                  const ScanRequest& request, ScanResponse& reply, std::string& data,
                  const ScanRead& first, std::string_view& rows) {
    ScanRequest rest = request;
    rest.set_startkey(reply_.nextkey());
    ScanRowsOut out(reply, wire_, scratch_, first.rows);
    ScanRead read = ReadScanRows(txn, tablet, table, rest, nullptr, reply, out, data);
    read.processed += first.processed;
    read.rows += first.rows;
    rows = wire_;
    return read;
  }

  // Reads a fetch's rows afresh into this thread's room; `rows` then views them until its next
  // read.
  ScanRead ReadFresh(const Txn& txn, const TabletRecord& tablet, const TableRecord& table,
                     const ScanRequest& request, TableFilter* filter, ScanResponse& reply,
                     std::string& data, std::string_view& rows) {
    // Rows read ahead are overwritten; a read that is only armed reads into the room later.
    if (state_ == kRead) Forget();
    wire_.clear();
    ScanRowsOut out(reply, wire_, scratch_);
    const ScanRead read = ReadScanRows(txn, tablet, table, request, filter, reply, out, data);
    rows = wire_;
    return read;
  }

  // Makes the fetch that goes on from `nextkey` with the request `sent` (as it came) the one to
  // read once this reply has gone; the records are the tablet's and the table's in `view`. Only
  // the bytes are kept here: the next request is made from them after the reply.
  void Arm(Store& store, const View& view, std::string_view sent, std::string_view nextkey,
           std::shared_ptr<const TabletRecord> tablet, std::shared_ptr<const TableRecord> table) {
    state_ = kArmed;
    store_ = &store;
    view_ = view;
    sent_.assign(sent);
    nextkey_.assign(nextkey);
    tablet_ = std::move(tablet);
    table_ = std::move(table);
  }

  void Read() {
    if (state_ != kArmed) return;
    state_ = kNone;
    reply_.Clear();
    wire_.clear();
    data_.clear();
    try {
      // The request parsed as its fetch was, and then sent on from where that stopped.
      if (!next_.ParseFromString(sent_)) return Forget();
      next_.set_startkey(nextkey_);
      next_.SerializeToString(&request_);
      const Txn txn(*store_, Access::kRead);
      // The store has moved on, or the records may be another view's: rows read now would never
      // be taken.
      if (View::Of(txn) != view_) return Forget();
      ScanRowsOut out(reply_, wire_, scratch_);
      read_ = ReadScanRows(txn, *tablet_, *table_, next_, nullptr, reply_, out, data_);
      state_ = kRead;
    } catch (...) {
      // The fetch reads afresh, and meets the failure itself.
    }
    // Let go of the records, held by the cache for the next fetch if they are still current.
    tablet_.reset();
    table_.reset();
  }

 private:
  void Forget() {
    state_ = kNone;
    tablet_.reset();
    table_.reset();
  }

  // Whether `request` asks for the rows read, and then more: it is the request that they were
  // read for but for a larger limit of rows or of bytes, or none, and they stopped at their own
  // limit. A scanner that grows its buffer asks for such a fetch once.
  bool Extends(const ScanRequest& request) const {
    if (!read_.limited || MostRows(request) < MostRows(next_)) return false;
    const bool moreBytes = next_.bufsz() == 0
                               ? request.bufsz() == 0
                               : request.bufsz() == 0 || request.bufsz() >= next_.bufsz();
    if (!moreBytes) return false;
    ScanRequest same = request;
    if (next_.has_bufsz()) {
      same.set_bufsz(next_.bufsz());
    } else {
      same.clear_bufsz();
    }
    if (next_.has_maxrows()) {
      same.set_maxrows(next_.maxrows());
    } else {
      same.clear_maxrows();
    }
    return same.SerializeAsString() == request_;
  }

  enum State { kNone, kArmed, kRead };
  State state_ = kNone;
  Store* store_ = nullptr;
  View view_;
  std::string sent_;     // The request of the fetch that armed the read, as it came.
  std::string nextkey_;  // Where that fetch stopped.
  ScanRequest next_;
  std::string request_;  // The bytes of `next_`.
  std::shared_ptr<const TabletRecord> tablet_;
  std::shared_ptr<const TableRecord> table_;
  // Used again from read to read: the reply's fields but its rows, the rows in their wire form,
  // the row that each is read into, and the data's room.
  ScanResponse reply_;
  std::string wire_;
  ScanRow scratch_;
  std::string data_;
  ScanRead read_;
};

// A scan stops at the end of the range, at its limits, at the end of the tablet, or where its
// filter ends it. `nextkey` says where it goes on: the next row, the next tablet, or nowhere once
// the range or the filter is done. The reply carries the filter's state for the next request.
// With `wire`, the rows are kept in their wire form there rather than in the reply, and a fetch
// that stops at a limit has the fetch that goes on from there read once its reply has gone
// (ReadScanAhead).
std::shared_ptr<const TableRecord> ScanRows(Call& call, const ScanRequest& request,
                                            ScanResponse& reply, ScanReplyRows* wire);

void Scan(Call& call, const ScanRequest& request, ScanResponse& reply, ScanReplyRows& rows) {
  // A call served again, its reply cleared, starts without rows as well.
  rows = {};
  const auto kept = ScanRows(call, request, reply, &rows);
  const TableRecord& table = *kept;
  if (const auto key = SealReplyData(call, table)) {
    *reply.mutable_scankey() = *key;
    reply.set_encryptedlength(static_cast<uint32_t>(call.replyData.size()));
  }
}

// ScanInto without a copy of the tablet or the table: every fetch of a scan reads them.
std::shared_ptr<const TableRecord> ScanRows(Call& call, const ScanRequest& request,
                                            ScanResponse& reply, ScanReplyRows* wire) {
  const auto keptTablet = SharedServedTablet(call, request.tablet());
  const TabletRecord& tablet = *keptTablet;
  auto kept = SharedTable(call.txn, tablet.table());
  const TableRecord& table = *kept;
  RequireKeyIn(tablet, request.startkey());
  NoteSchema(request, table, reply);
  const std::unique_ptr<TableFilter> filter =
      request.has_filter() ? ReadFilter(request.filter(), table) : nullptr;
  // Only the rows that are read where they lie, as most scans' are.
  const bool readAhead = wire != nullptr && !filter && !IsDocumentTable(table) &&
                         !IsStreamTable(table) && tablet.spills().empty() &&
                         call.replyData.empty() && reply.rows().empty();
  ReadAhead& ahead = ReadAhead::OfThisThread();
  ScanRead read;
  using Found = ReadAhead::Found;
  const ReadAhead::View view = readAhead ? ReadAhead::View::Of(call.txn) : ReadAhead::View();
  const Found found = readAhead ? ahead.Take(view, call.invocation.request, request, reply,
                                             call.replyData, read, wire->rows)
                                : Found::kNothing;
  if (wire == nullptr) {
    ScanRowsOut out(reply);
    read = ReadScanRows(call.txn, tablet, table, request, filter.get(), reply, out, call.replyData);
  } else if (found == Found::kFirst) {
    read = ahead.ReadOn(call.txn, tablet, table, request, reply, call.replyData, read, wire->rows);
  } else if (found == Found::kNothing) {
    read = ahead.ReadFresh(call.txn, tablet, table, request, filter.get(), reply, call.replyData,
                           wire->rows);
  }
  if (readAhead && read.limited) {
    ahead.Arm(call.txn.store(), view, call.invocation.request, reply.nextkey(), keptTablet, kept);
  }
  // The last tablet ends every range: an empty `nextkey` would send the client back to the start.
  const bool rangeEndsHere =
      tablet.endkey().empty() || (!request.endkey().empty() && request.endkey() <= tablet.endkey());
  if (filter && filter->AllRemaining()) {
    reply.clear_nextkey();
  } else if (!read.limited && !rangeEndsHere) {
    reply.set_nextkey(tablet.endkey());
  }
  if (filter) *reply.mutable_filter() = filter->State();
  reply.set_numrowsprocessed(read.processed);
  return kept;
}

}  // namespace

TableRecord ScanInto(Call& call, const ScanRequest& request, ScanResponse& reply) {
  return *ScanRows(call, request, reply, /*wire=*/nullptr);
}

void ReadScanAhead() { ReadAhead::OfThisThread().Read(); }

void AddTableReadProcedures(Program& program) {
  program.Add(GetProc, Access::kRead, Get);
  program.Add(MultiTabletGetProc, Access::kRead, MultiTabletGet);
  program.Add<ScanRequest, ScanResponse, ScanReplyRows>(
      ScanProc, Access::kRead,
      [](Store&, const Invocation&, const ScanRequest&) { return ScanReplyRows(); }, Scan);
}

}  // namespace vekt::fs::minicluster
