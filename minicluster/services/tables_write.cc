// The table service: puts, index puts and update-and-get, whose rows come as bulk data.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "minicluster/model/documents.h"
#include "minicluster/model/row_cells.h"
#include "minicluster/services/put_request.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tables.h"
#include "minicluster/store/keys.h"
#include "proto/fileserver.pb.h"
#include "proto/zsicommon.pb.h"
#include "proto/zsiserver.pb.h"

namespace vekt::fs::minicluster {
namespace {

template <typename Request, typename Reply>
void NoteWriteSchema(const Request& request, const TableRecord& table, Reply& reply) {
  if (request.has_schemaversion() && request.schemaversion() < table.schemaversion()) {
    reply.set_schemaversionold(true);
  }
}

int RowStatus(const TabletRecord& tablet, std::string_view key) {
  if (!Holds(tablet, key)) return ERANGE;
  return RefusesRow(tablet, key) ? ENODEV : 0;
}

// The status of a put of the row, a scripted refusal used up by one.
int PutStatus(TabletRecord& tablet, std::string_view key) {
  // Most tablets script no refusals.
  if (tablet.enodevkeys().empty() && tablet.rowrefusals().empty()) {
    return Holds(tablet, key) ? 0 : ERANGE;
  }
  if (const int status = RowStatus(tablet, key)) return status;
  if (tablet.rowrefusals().empty()) return 0;
  auto& refusals = *tablet.mutable_rowrefusals();
  const auto refusal = std::ranges::find(refusals, key, &RowRefusal::key);
  if (refusal == refusals.end()) return 0;
  const int status = refusal->status();
  if (refusal->times() == 1) {
    refusals.erase(refusal);
  } else if (refusal->times() > 1) {
    refusal->set_times(refusal->times() - 1);
  }
  return status;
}

// The index service's answer to a row that asks for a version id: the id, put in place of the room
// the key ends with after "#W". Ids are the tablet's put times, 10 bytes big-endian, so a later
// version of an object sorts after an earlier one. A key without that room gets none: false.
bool GenerateVersionId(Call& call, TabletRecord& tablet, std::string& key, ZSIPutResponse* answer) {
  const ZSIDefaults& defaults = ZSIDefaults::default_instance();
  const size_t length = defaults.versionidlength();
  const std::string_view prefix = defaults.versionidendprefix();
  if (key.size() < prefix.size() + length ||
      std::string_view(key).substr(key.size() - length - prefix.size(), prefix.size()) != prefix) {
    return false;
  }
  uint64_t id = static_cast<uint64_t>(NextPutTime(call.txn, tablet));
  for (size_t i = key.size(); i-- > key.size() - length; id >>= 8) {
    key[i] = static_cast<char>(id & 0xff);
  }
  answer->set_versionid(key.substr(key.size() - length));
  return true;
}

bool AsksForVersionId(const CompressedRow& row) {
  return row.has_zsirowinfo() && (row.zsirowinfo().actions() & MPTGenerateVersionId) != 0;
}

// A producer's message key: 03 "p" feed(3 hex) "t" topic ":" uniq(8 hex), then the sequence as
// the infinity text, then perhaps count characters. Its partition's prefix, or nothing.
constexpr std::string_view kInfinitySeq = "7fffffffffffffff";

std::optional<std::string_view> ProducerKeyPrefix(std::string_view key) {
  if (key.size() < 6 || key[0] != '\x03' || key[1] != 'p' || key[5] != 't') return std::nullopt;
  const size_t colon = key.find(':', 6);
  if (colon == std::string_view::npos || key.size() < colon + 1 + 8 + 16) return std::nullopt;
  if (key.substr(colon + 9, 16) != kInfinitySeq) return std::nullopt;
  return key.substr(0, colon + 9);
}

const DocumentValue& MessageDocument(const SentRow& sent, std::optional<DocumentValue>& doc) {
  Require(sent.families.size() == 1, EINVAL);
  const FamilyCells& family = sent.families.front().second;
  Require(family.columns.size() == 1 && family.columns.front().cells.size() == 1, EINVAL);
  doc = ReadDocument(family.columns.front().cells.front().payload);
  Require(doc.has_value(), EINVAL);
  return *doc;
}

std::string Hex16(int64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}

int64_t StoredNumber(const Txn& txn, const std::string& key, int64_t missing) {
  const auto stored = txn.Get(key);
  return stored ? std::stoll(std::string(*stored), nullptr, 16) : missing;
}

// What became of a message row.
enum class Numbered { kStored, kDuplicate, kRefused };

// A stream's producers send every row of a partition under one key; each row is stored at the
// partition's next offset, kept under the stream's fid, and that offset answers it. The count
// comes from the row's "c".
//
// An idempotent producer's rows carry its id "i" and a sequence "s" per partition: the next one
// expected is stored; one already stored is answered with its offset and not stored again; one
// ahead of the expected within the window waits (EAGAIN) for those before it, and one beyond the
// window, or of an id ended by an "expireIdProd" row, is refused with EKEYEXPIRED.
//
//   "o" partition prefix                -> the next offset, 16 hex digits
//   "q" partition prefix 00 id          -> the next sequence expected, 16 hex digits
//   "d" partition prefix 00 id 00 seq   -> the offset its row was stored at
//   "x" partition prefix 00 id          -> present once the id has ended
constexpr int64_t kSequenceWindow = 5;

Numbered NumberMessageRow(Txn& txn, const TableRecord& table, std::string_view prefix,
                          SentRow& sent, PutResponse& reply, int* status) {
  std::optional<DocumentValue> storage;
  const DocumentValue& doc = MessageDocument(sent, storage);
  const DocumentValue* count = ValueAt(doc, "c");
  Require(count != nullptr && count->type == DocumentValue::kInt8 && count->number > 0, EINVAL);
  const auto key = [&](char kind, std::string_view rest) {
    return KeyOf(table.fid(), Facet::kStream, std::string(1, kind), std::string(prefix) + '\0',
                 rest);
  };
  const DocumentValue* id = ValueAt(doc, "i");
  const DocumentValue* seq = ValueAt(doc, "s");
  std::string producer;
  int64_t expected = 0;
  if (id != nullptr && seq != nullptr) {
    producer = Hex16(id->number);
    if (txn.Get(key('x', producer))) {
      *status = EKEYEXPIRED;
      return Numbered::kRefused;
    }
    expected = StoredNumber(txn, key('q', producer), 0);
    if (seq->number < expected) {
      reply.add_runnelseqnum(StoredNumber(txn, key('d', producer + '\0' + Hex16(seq->number)), -1));
      return Numbered::kDuplicate;
    }
    if (seq->number >= expected + kSequenceWindow) {
      *status = EKEYEXPIRED;
      return Numbered::kRefused;
    }
    if (seq->number > expected) {
      *status = EAGAIN;
      return Numbered::kRefused;
    }
  }
  const std::string counter = KeyOf(table.fid(), Facet::kStream, std::string("o"), prefix);
  const int64_t next = StoredNumber(txn, counter, 0);
  txn.Put(counter, Hex16(next + count->number));
  if (!producer.empty()) {
    txn.Put(key('q', producer), Hex16(expected + 1));
    txn.Put(key('d', producer + '\0' + Hex16(seq->number)), Hex16(next));
    const DocumentValue* ended = ValueAt(doc, "expireIdProd");
    if (ended != nullptr && ended->flag) txn.Put(key('x', producer), "1");
  }
  sent.key = std::string(prefix) + Hex16(next);
  reply.add_runnelseqnum(next);
  NoteMessageWritten(txn, table.fid(), prefix);
  return Numbered::kStored;
}

// Rows outside the tablet, or refused, are answered row by row and not stored. The table service
// takes a put's rows in key order, as every client sorts them.
// The index service's condition on a row: the column `chkqual`, in any family, holds `chkvalue`
// now; a column without a version holds the empty value. ZSIErrRetryTagUpdate when it does not.
int IndexCondition(Call& call, const TableRecord& table, const TabletRecord& tablet,
                   const CompressedRow& row, const std::string& key) {
  constexpr int kRetryTagUpdate = 33006;
  if (!row.has_zsirowinfo() || !row.zsirowinfo().has_chkqual()) return 0;
  const ZSIRowInfo& info = row.zsirowinfo();
  const std::optional<RowRecord> stored = FindRow(call.txn, tablet, key);
  std::string_view held;
  for (const TableFamily& family : table.families()) {
    if (!stored) break;
    if (const auto value = NewestPayload(*stored, family.id(), info.chkqual())) {
      held = *value;
      break;
    }
  }
  return held == info.chkvalue() ? 0 : kRetryTagUpdate;
}

// A row of the common put read and stored where it lies in the request, without the copies that
// TakeRow makes of its key, names and payloads: every family that it writes keeps one version,
// each of its columns gets one version of a string, and the tablet has adopted no spills. The
// same checks, refusals and records as TakeRow and RowWriter::Store; false, with nothing taken off
// `rest`, for a row of any other kind or one that does not read, which they take.
bool PutRowInPlace(Call& call, TabletRecord& tablet, const RowWriter& writer,
                   const RowDescription& row, std::string_view& rest, int64_t time,
                   std::string_view& previous, bool& fromStart, bool scripted, PutResponse& reply) {
  if (row.isDelete || row.families.empty() || !tablet.spills().empty() ||
      row.payloadLength > rest.size() || row.keyLength == 0 || row.keyLength > row.payloadLength) {
    return false;
  }
  const std::string_view payload = rest.substr(0, row.payloadLength);
  const std::string_view key = payload.substr(0, row.keyLength);
  std::string_view cells = payload.substr(row.keyLength);
  // The thread's, kept from row to row; emptied on the way out, refused or thrown, as its views
  // are into this request's bytes.
  thread_local std::vector<RowCells::OnlyVersion> versions;
  struct Emptied {
    ~Emptied() { versions.clear(); }
  } const emptied;
  for (const RowDescription::Family& family : row.families) {
    if (!writer.KeepsOne(family.id) || family.length > cells.size() ||
        !RowCells::ReadOnlyVersions(writer.rows(), key, family.id, cells.substr(0, family.length),
                                    time, versions)) {
      return false;
    }
    cells.remove_prefix(family.length);
  }
  if (!cells.empty()) return false;
  Require(RowChecksum(payload) == row.crc, EBADMSG);
  rest.remove_prefix(payload.size());
  Require(previous <= key, EINVAL);
  previous = key;
  int status = 0;
  if (!scripted) {
    // The rows come in key order, so once one is at or after the tablet's start every later one
    // is: only the end is compared for those.
    fromStart = fromStart || tablet.startkey() <= key;
    if (!fromStart || (!tablet.endkey().empty() && key >= tablet.endkey())) status = ERANGE;
  } else {
    status = PutStatus(tablet, key);
  }
  if (status == 0) RowCells::PutOnlyVersions(call.txn, writer.rows(), key, versions);
  reply.add_row_status(status);
  return true;
}

// A put's rows come as a PutRequest from the index service, which reads each row's own message,
// and read in place (PutRequestRows) from the table service.
const PutRequest& Head(const PutRequest& request) { return request; }
const PutRequest& Head(const PutRequestRows& request) { return request.message(); }

template <typename Request>
void PutRows(Call& call, const Request& request, PutResponse& reply) {
  constexpr bool index = std::is_same_v<Request, PutRequest>;
  const PutRequest& head = Head(request);
  // Made where the store's cache will keep it, as the put's changes go into it.
  const std::shared_ptr<TabletRecord> changed =
      CopyToKeep(*SharedServedTablet(call, head.tablet()));
  TabletRecord& tablet = *changed;
  const std::shared_ptr<const TableRecord> kept = SharedTable(call.txn, tablet.table());
  const TableRecord& table = *kept;
  NoteWriteSchema(head, table, reply);
  std::string opened;
  std::string_view rest = OpenRequestData(call, table, head.has_putkey() ? &head.putkey() : nullptr,
                                          head.encryptedlength(), opened);
  const int64_t time = NextPutTime(call.txn, tablet);
  // The last row's key, where the request holds it.
  std::string_view previous;
  // Whether a row read in place was at or after the tablet's start; those after it are, too.
  bool fromStart = false;
  // Whether the tablet scripts refusals, looked at once: a put uses them up and adds none.
  const bool scripted = !tablet.enodevkeys().empty() || !tablet.rowrefusals().empty();
  const bool document = IsDocumentTable(table);
  const bool stream = IsStreamTable(table);
  // A stream's producers may reserve the bytes of a message count in their keys.
  if (stream) reply.set_dbstreamsv6supportenabled(true);
  const RowWriter writer(table, tablet);
  // One row at a time, each in the storage of the one before.
  thread_local SentRow sent;
  thread_local std::vector<RowDescription::Family> families;
  const auto rows = [&] {
    if constexpr (index) {
      return std::span(request.compressedrows().data(), request.compressedrows().size());
    } else {
      return request.rows();
    }
  }();
  for (const auto& each : rows) {
    const RowDescription& row = [&]() -> const RowDescription& {
      if constexpr (index) {
        thread_local RowDescription described;
        return described = Describe(*each, families);
      } else {
        return each;
      }
    }();
    if constexpr (!index) {
      if (!document && !stream &&
          PutRowInPlace(call, tablet, writer, row, rest, time, previous, fromStart, scripted,
                        reply)) {
        continue;
      }
    }
    // A stream's message rows are numbered as they are stored.
    const std::optional<std::string_view> messages =
        stream ? ProducerKeyPrefix(rest.substr(0, std::min<size_t>(row.keyLength, rest.size())))
               : std::nullopt;
    // A stream's rows, messages or not, are documents, kept whole like a document table's.
    const char* const start = rest.data();
    TakeRow(table, row, rest, time, sent, document || stream);
    const std::string_view key(start, row.keyLength);
    Require(index || previous <= key, EINVAL);
    previous = key;
    int status = PutStatus(tablet, sent.key);
    ZSIPutResponse* answer = nullptr;
    if constexpr (index) {
      if (status == 0) status = IndexCondition(call, table, tablet, *each, sent.key);
      answer = reply.add_zsiresponses();
      if (status == 0 && AsksForVersionId(*each) &&
          !GenerateVersionId(call, tablet, sent.key, answer)) {
        status = EINVAL;
      }
    }
    // Every message row is answered with an offset, -1 for one not stored.
    Numbered numbered = Numbered::kStored;
    if (status == 0 && messages) {
      numbered = NumberMessageRow(call.txn, table, *messages, sent, reply, &status);
    }
    if (status != 0 && messages) reply.add_runnelseqnum(-1);
    if (status == 0 && numbered == Numbered::kStored) writer.Store(call.txn, tablet, sent, time);
    reply.add_row_status(status);
  }
  Require(rest.empty(), EINVAL);
  Save(call.txn, changed);
  reply.set_putts(static_cast<uint64_t>(time));
}

void Put(Call& call, const PutRequestRows& request, PutResponse& reply) {
  PutRows(call, request, reply);
}

// The index service answers each row for itself, too.
void IndexPut(Call& call, const PutRequest& request, PutResponse& reply) {
  // The table service takes the puts that carry no index information.
  Require(std::ranges::any_of(request.compressedrows(),
                              [](const CompressedRow& row) { return row.has_zsirowinfo(); }),
          EINVAL);
  PutRows(call, request, reply);
}

// The check that cells are absent, or the filter that rows of puts carry after them, which the
// row must pass as a get would. A document update's condition is carried but not evaluated.
bool ConditionHolds(const TableRecord& table, const std::optional<RowRecord>& row,
                    const UpdateAndGetRequest_RowWithCondition& wanted, std::string_view filter) {
  if (!wanted.checkfornonexist()) {
    if (filter.empty()) return true;
    FilterMsg message;
    Require(message.ParseFromArray(filter.data(), static_cast<int>(filter.size())), EINVAL);
    const std::unique_ptr<TableFilter> condition = ReadFilter(message, table);
    google::protobuf::RepeatedPtrField<FamilyValueIndex> values;
    std::string cells;
    return ReadRowInto(table, row.value_or(RowRecord()), RowConstraint(), values, condition.get(),
                       cells);
  }
  for (const Qualifier& qualifier : wanted.checkconstraint().qualifiers()) {
    RequireFamily(table, qualifier.family());
    for (const std::string& column : qualifier.qualifiers()) {
      if (row && Newest(*row, qualifier.family(), column)) return false;
    }
  }
  return true;
}

void UpdateAndGet(Call& call, const UpdateAndGetRequest& request, UpdateAndGetResponse& reply,
                  bool document) {
  TabletRecord tablet = ServedTablet(call, request.tablet());
  const std::shared_ptr<const TableRecord> kept = SharedTable(call.txn, tablet.table());
  const TableRecord& table = *kept;
  NoteWriteSchema(request, table, reply);
  std::string opened;
  std::string_view rest =
      OpenRequestData(call, table, request.has_putencryptkey() ? &request.putencryptkey() : nullptr,
                      request.encryptedlength(), opened);
  const int64_t time = NextPutTime(call.txn, tablet);
  const RowWriter writer(table, tablet);
  for (const UpdateAndGetRequest_RowWithCondition& wanted : request.rows()) {
    std::vector<SentRow> mutations;
    // A document update's one row carries its condition inside its payload, after the records;
    // rows of puts are followed by it.
    std::string inside;
    for (const CompressedRow& mutation : wanted.mutations()) {
      const bool last = mutations.size() + 1 == static_cast<size_t>(wanted.mutations_size());
      mutations.push_back(
          TakeRow(table, mutation, rest, time, document, document && last ? &inside : nullptr));
      Require(mutations.back().key == mutations.front().key, EINVAL);
      // A document's delete takes the whole row, whatever pieces it carries.
      if (document && mutations.back().isDelete) mutations.back().families.clear();
    }
    std::string_view filter;
    if (!inside.empty()) {
      // A document's delete carries its pieces unindexed, before the condition.
      const size_t length = wanted.filtermsglength();
      Require(inside.size() == length ||
                  (inside.size() > length && !mutations.empty() && mutations.back().isDelete),
              EINVAL);
      filter = std::string_view(inside).substr(inside.size() - length);
    } else {
      Require(wanted.filtermsglength() <= rest.size(), EINVAL);
      if (!document) filter = rest.substr(0, wanted.filtermsglength());
      rest.remove_prefix(wanted.filtermsglength());
    }

    UpdateAndGetResponse_Row& result = *reply.add_rows();
    if (mutations.empty()) continue;
    const std::string& key = mutations.front().key;
    result.set_update_status(RowStatus(tablet, key));
    if (result.update_status() != 0) continue;
    const std::optional<RowRecord> stored = FindRow(call.txn, tablet, key);
    // Only the documents of a document table or a stream's document families can be read for a
    // document update's condition.
    const bool readable = IsDocumentTable(table) || IsStreamTable(table);
    const bool holds =
        !document ? ConditionHolds(table, stored, wanted, filter)
                  : filter.empty() || !readable || DocumentConditionHolds(table, stored, filter);
    result.set_condition_status(holds ? 0 : 1);
    if (!holds) continue;
    for (const SentRow& mutation : mutations) writer.Store(call.txn, tablet, mutation, time);
  }
  Require(rest.empty(), EINVAL);
  Save(call.txn, tablet);
}

void UpdateCellsAndGet(Call& call, const UpdateAndGetRequest& request,
                       UpdateAndGetResponse& reply) {
  UpdateAndGet(call, request, reply, false);
}

void UpdateDocumentsAndGet(Call& call, const UpdateAndGetRequest& request,
                           UpdateAndGetResponse& reply) {
  UpdateAndGet(call, request, reply, true);
}

}  // namespace

void AddTableWriteProcedures(Program& program) {
  program.Add(PutProc, Access::kUpdate, Put);
  program.Add(UpdateAndGetProc, Access::kUpdate, UpdateCellsAndGet);
  program.Add(JsonUpdateAndGetProc, Access::kUpdate, UpdateDocumentsAndGet);
}

void AddIndexProcedures(Program& program) { program.Add(ZSIPutProc, Access::kUpdate, IndexPut); }

}  // namespace vekt::fs::minicluster
