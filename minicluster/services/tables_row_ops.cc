// The table service: check-and-put, increment and append, each on one row in one step.
//
// A counter is a cell of eight bytes, a little-endian signed integer; a missing one counts as 0.
// There is no request id on the wire: a request sent again is carried out again. The new value
// goes in at the tablet's put time, or at the column's newest version's where a client put that
// one later, so that a read finds what the reply says.
#include "base/byte_order.h"
#include "minicluster/model/row_cells.h"
#include "minicluster/services/services.h"
#include "minicluster/services/tables.h"

namespace vekt::fs::minicluster {
namespace {

template <typename Request, typename Reply>
void NoteRowSchema(const Request& request, const TableRecord& table, Reply& reply) {
  if (request.has_schemaversion() && request.schemaversion() < table.schemaversion()) {
    reply.set_schemaversionold(true);
  }
}

// The row that a single-row request changes: only the versions that it reads and writes are
// touched, not the rest of the row.
struct Target {
  TabletRecord tablet;
  TableRecord table;
  std::optional<RowCells> row;
};

template <typename Request, typename Reply>
Target OpenRow(Call& call, const Request& request, Reply& reply) {
  Require(!request.key().empty(), EINVAL);
  Target target{.tablet = ServedTablet(call, request.tablet())};
  target.table = LoadTable(call.txn, target.tablet.table());
  NoteRowSchema(request, target.table, reply);
  RequireKeyIn(target.tablet, request.key());
  target.row.emplace(call.txn, target.tablet, request.key(),
                     RowCells::Keeps{.putTime = IsStreamTable(target.table)});
  return target;
}

// Keeps each written family within its versions, and records the put.
int64_t Commit(Call& call, Target& target, int64_t time) {
  for (const TableFamily& family : target.table.families()) {
    const int32_t most = MaxVersions(target.table, family.id());
    if (most > 0) target.row->KeepNewest(family.id(), static_cast<size_t>(most));
  }
  target.row->Finish(time);
  Save(call.txn, target.tablet);
  return time;
}

// The columns of a constraint, in order: one per family and qualifier.
std::vector<std::pair<int32_t, std::string>> Columns(const TableRecord& table,
                                                     const RowConstraint& constraint) {
  std::vector<std::pair<int32_t, std::string>> columns;
  for (const Qualifier& qualifier : constraint.qualifiers()) {
    RequireFamily(table, qualifier.family());
    for (const std::string& name : qualifier.qualifiers()) {
      columns.emplace_back(qualifier.family(), name);
    }
  }
  return columns;
}

void Increment(Call& call, const IncrementRequest& request, IncrementResponse& reply) {
  Target target = OpenRow(call, request, reply);
  const auto columns = Columns(target.table, request.constraint());
  Require(columns.size() == static_cast<size_t>(request.amount_size()), EINVAL);
  const int64_t time = NextPutTime(call.txn, target.tablet);
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& [family, name] = columns[i];
    const std::optional<std::string_view> old = target.row->NewestPayload(family, name);
    IncrementResponse_Cell& cell = *reply.add_cells();
    if (old && old->size() != sizeof(int64_t)) {
      cell.set_status(EINVAL);
      continue;
    }
    const int64_t value = static_cast<int64_t>(
        static_cast<uint64_t>(old ? LoadLittleEndian<int64_t>(old->data()) : 0) +
        static_cast<uint64_t>(request.amount(static_cast<int>(i))));
    char bytes[sizeof(value)];
    StoreLittleEndian(bytes, value);
    target.row->SetNewest(family, name, time, std::string_view(bytes, sizeof(bytes)));
    cell.set_status(0);
    cell.set_newvalue(value);
  }
  reply.set_timestamp(Commit(call, target, time));
}

void Append(Call& call, const AppendRequest& request, AppendResponse& reply) {
  Target target = OpenRow(call, request, reply);
  const auto columns = Columns(target.table, request.constraint());
  Require(columns.size() == static_cast<size_t>(request.values_size()), EINVAL);
  const int64_t time = NextPutTime(call.txn, target.tablet);
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& [family, name] = columns[i];
    const std::optional<std::string_view> old = target.row->NewestPayload(family, name);
    std::string value = std::string(old.value_or("")) + request.values(static_cast<int>(i));
    if (request.needresults()) reply.add_newvalues(value);
    target.row->SetNewest(family, name, time, value);
  }
  reply.set_timestamp(Commit(call, target, time));
}

// Without a value, the check is that the cell does not exist; without a family, there is none.
void CheckAndPut(Call& call, const CheckAndPutRequest& request, CheckAndPutResponse& reply) {
  Target target = OpenRow(call, request, reply);
  // The checksum covers the key and the mutation's cells as one run of bytes.
  Require(RowChecksum(request.key() + request.putdata()) == request.putcrc(), EBADMSG);
  bool holds = true;
  if (request.has_family()) {
    RequireFamily(target.table, request.family());
    const std::optional<std::string_view> cell =
        target.row->NewestPayload(request.family(), request.qualifier());
    holds = request.has_value() ? cell && *cell == request.value() : !cell;
  }
  const int64_t time = NextPutTime(call.txn, target.tablet);
  const int64_t putTime = request.has_puttimestamp() ? request.puttimestamp() : time;
  std::string_view data = request.putdata();
  for (const FamilyValueIndex& family : request.putfamilies()) {
    RequireFamily(target.table, family.id());
    Require(family.length() <= data.size(), EINVAL);
    const auto cells = ReadCells(data.substr(0, family.length()), putTime);
    Require(cells.has_value(), EINVAL);
    data.remove_prefix(family.length());
    if (holds) target.row->Apply(family.id(), *cells);
  }
  Require(data.empty(), EINVAL);
  if (holds && request.putisdelete() && request.putfamilies().empty()) {
    target.row->DeleteAll(putTime);
  }
  reply.set_executedput(holds);
  if (holds) Commit(call, target, time);
}

}  // namespace

void AddTableRowProcedures(Program& program) {
  program.Add(IncrementProc, Access::kUpdate, Increment);
  program.Add(CheckAndPutProc, Access::kUpdate, CheckAndPut);
  program.Add(AppendProc, Access::kUpdate, Append);
}

}  // namespace vekt::fs::minicluster
