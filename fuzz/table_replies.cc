// Replies of the table service from a mini cluster whose first answer to one call the input
// rewrites: as bytes that come in place of the message, or as the real reply with tablets, keys,
// families, ids, lengths, offsets, counts, statuses and data bytes added, removed or changed. The
// calls: a tablet lookup (with a tablet's partition split keys for a bulk load), the listing of a
// table's tablets into the full tablet map, the column-family listing and attributes of a schema
// refresh, and gets of rows one tablet or several tablets at a time. Later tries get the real
// answer.
//
// Every call ends, with an error or with what a caller may use: a tablet that holds its key, a
// tablet map in key order, a schema whose families are found by name and id, results whose every
// cell the sanitizer sees read in full.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// clang-format off: the messages first, which the call headers use without including.
#include "proto/dbserver.pb.h"
// clang-format on

#include "base/arena.h"
#include "client/vek_client.h"
#include "fuzz/fuzz.h"
#include "minicluster/fixture/mini_cluster.h"
#include "rpc/frame/program_ids.h"
#include "table/admin/table_schema.h"
#include "table/ops/get_calls.h"
#include "table/ops/gets.h"
#include "table/ops/op_table.h"
#include "table/request/get.h"
#include "table/result/result.h"
#include "table/tablet/row_key.h"
#include "table/tablet/table_state.h"
#include "tests/minicluster/table_client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sandbox/sandbox.h"
#include "tests/support/test_client.h"

using namespace vekt::fs;

namespace {

// One cluster, one client and one table inode are built at start-up and shared by all inputs,
// while each input gets its own TableState. An input is split in two: a script that edits the
// server's answer, and the remaining bytes, which choose the request. Rewrite must arm its rule
// before the client call is made, since the rule acts on the answer as it passes. The Change
// overloads edit the parsed reply, the checkers then hold the client to its promises only when a
// call succeeds, and the rules are cleared before the next input.
MiniCluster* g_cluster = nullptr;
TestClient* g_client = nullptr;
InodeRef* g_table = nullptr;
// Keys on both sides of the table's split at "m", and "m" itself, so requests and forged tablet
// bounds often meet real rows and real boundaries. The empty key stands in requests and bounds
// only; no row is stored under it.
const char* const kKeys[] = {"", "a", "b", "m", "n", "z", "zz"};

MiniCluster::Proc Db(DBProg procedure) { return {ProgramId::DBServer, procedure}; }

// Three of the eleven entries are 0, so a rewritten status often still reads as success and the
// rest of the damaged reply gets looked at. Once the input has run out, the pick is the first
// entry, again 0.
int AStatus(FuzzedDataProvider& in) {
  return in.PickValueInArray({0, 0, 0, ENOENT, EINVAL, EIO, ERANGE, ESTALE, ENODEV, 70, -1});
}

std::string AKey(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.PickValueInArray(kKeys);
  return in.ConsumeRandomLengthString(6);
}

// Each part is set or left on its own, so an id can mix real and invented parts instead of being
// wholly one or the other.
void AFid(FuzzedDataProvider& in, FidMsg* fid) {
  if (in.ConsumeBool()) fid->set_cid(in.ConsumeIntegralInRange(0, 4));
  if (in.ConsumeBool()) fid->set_cinum(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) fid->set_uniq(in.ConsumeIntegral<uint32_t>());
}

// The tablet to edit is drawn afresh on every turn because an earlier turn may have removed it. It
// is null when the reply has none or the coin says so, and a turn that needs one then changes
// nothing.
void Change(FuzzedDataProvider& in, TabletLookupResponse* reply) {
  for (int changes = in.ConsumeIntegralInRange(0, 5); changes > 0; --changes) {
    TabletDesc* desc =
        reply->desc_size() > 0 && in.ConsumeBool()
            ? reply->mutable_desc(in.ConsumeIntegralInRange(0, reply->desc_size() - 1))
            : nullptr;
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0:
        // A new tablet goes to the end of the list whatever its keys, and falls through to get its
        // bounds. Start and end are drawn separately, so the range may be reversed, empty or
        // overlapping another tablet's.
        desc = reply->add_desc();
        [[fallthrough]];
      case 1:
        if (desc == nullptr) break;
        desc->set_startkey(AKey(in));
        desc->set_endkey(AKey(in));
        break;
      case 2:
        if (desc != nullptr) AFid(in, desc->mutable_fid());
        break;
      case 3:
        if (in.ConsumeBool()) {
          reply->clear_desc();
        } else if (reply->desc_size() > 0) {
          reply->mutable_desc()->RemoveLast();
        }
        break;
      case 4:
        reply->set_version(in.ConsumeIntegral<uint32_t>());
        // The total is set without regard to how many tablets the reply lists, so the two may
        // disagree.
        reply->set_numtotaltablets(in.ConsumeIntegral<uint32_t>());
        break;
      case 5:
        if (desc != nullptr) desc->set_rwcid(in.ConsumeIntegral<uint32_t>());
        break;
      default:
        reply->set_status(AStatus(in));
        break;
    }
  }
}

void Change(FuzzedDataProvider& in, GetPartitionSplitsResponse* reply) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) reply->set_status(AStatus(in));
  // Without the clear, invented keys follow the real ones. Either way they may repeat, be out of
  // order or lie outside the tablet, which is what LookUp checks for in an accepted answer.
  if (in.ConsumeBool()) reply->clear_startkeys();
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) reply->add_startkeys(AKey(in));
}

void Change(FuzzedDataProvider& in, SchemaFamily* family) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      // Ids 1 and 2 are those of the table's real families, so a pick can repeat an id already
      // listed as well as name an unknown one.
      family->set_id(in.PickValueInArray({0, 1, 2, 3, -1, INT32_MAX}));
      break;
    case 1:
      family->set_name(in.ConsumeBool() ? std::string(in.PickValueInArray({"default", "cf2", ""}))
                                        : in.ConsumeRandomLengthString(12));
      break;
    case 2:
      family->set_compression(
          in.PickValueInArray({FCT_OLDLZF, FCT_LZF, FCT_LZ4, FCT_ZLIB, FCT_OFF}));
      break;
    default:
      family->set_maxversions(in.ConsumeIntegral<int32_t>());
      break;
  }
}

void Change(FuzzedDataProvider& in, ColumnFamilyScanResponse* reply) {
  for (int changes = in.ConsumeIntegralInRange(0, 5); changes > 0; --changes) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {
        ColumnFamilyAttr* attr = reply->add_cfattrlist();
        // An added family has just one field changed, so it may carry an id without a name, or a
        // name without an id.
        Change(in, attr->mutable_schfamily());
        if (in.ConsumeBool()) attr->set_jsonfamilypath(in.ConsumeRandomLengthString(8));
        break;
      }
      case 1:
        if (reply->cfattrlist_size() > 0) {
          Change(
              in,
              reply->mutable_cfattrlist(in.ConsumeIntegralInRange(0, reply->cfattrlist_size() - 1))
                  ->mutable_schfamily());
        }
        break;
      case 2:
        reply->clear_cfattrlist();
        break;
      case 3:
        reply->set_version(in.ConsumeIntegral<uint64_t>());
        reply->set_versionpri(in.ConsumeIntegral<uint64_t>());
        break;
      case 4:
        reply->set_tabletmapversion(in.ConsumeIntegral<uint64_t>());
        break;
      default:
        reply->set_status(AStatus(in));
        break;
    }
  }
}

void Change(FuzzedDataProvider& in, GetTableSchemaResponse* reply) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) reply->set_status(AStatus(in));
  if (in.ConsumeIntegralInRange(0, 3) == 0) reply->clear_attr();
  // After a clear, mutable_attr creates the message again, so an edited reply has an attr in
  // either case: the real one, or an empty one with only the flags set below.
  TableAttr* attr = reply->mutable_attr();
  for (int changes = in.ConsumeIntegralInRange(0, 4); changes > 0; --changes) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
        attr->set_json(in.ConsumeBool());
        break;
      case 1:
        attr->set_isrunneltable(in.ConsumeBool());
        break;
      case 2:
        attr->set_clientcompression(in.ConsumeBool());
        break;
      case 3:
        attr->set_isolt(in.ConsumeBool());
        break;
      default:
        attr->set_hassecondaryindex(in.ConsumeBool());
        break;
    }
  }
}

// Rows describe cells by offsets and lengths, while the cells' bytes travel in data. Editing
// either side alone makes the two disagree, which is the point of most cases here. The row is
// drawn again each turn, as case 4 may have removed the last one.
void Change(FuzzedDataProvider& in, GetResponse* reply, std::string& data) {
  for (int changes = in.ConsumeIntegralInRange(0, 4); changes > 0; --changes) {
    GetResponse_Row* row =
        reply->rows_size() > 0
            ? reply->mutable_rows(in.ConsumeIntegralInRange(0, reply->rows_size() - 1))
            : nullptr;
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        if (row != nullptr) row->set_row_status(AStatus(in));
        break;
      case 1:
        if (row != nullptr) row->set_offset(in.ConsumeIntegral<uint32_t>());
        break;
      case 2:
        if (row != nullptr && row->values_size() > 0) {
          FamilyValueIndex* value =
              row->mutable_values(in.ConsumeIntegralInRange(0, row->values_size() - 1));
          // Small steps land just inside or just past the true end of a cell. The sum is unsigned,
          // so a length of 3 moved by -8 wraps round to a value close to the type's maximum.
          value->set_length(in.ConsumeBool() ? value->length() + in.ConsumeIntegralInRange(-8, 8)
                                             : in.ConsumeIntegral<uint32_t>());
        }
        break;
      case 3:
        if (row != nullptr && row->values_size() > 0) {
          row->mutable_values(in.ConsumeIntegralInRange(0, row->values_size() - 1))
              ->set_id(in.ConsumeIntegralInRange(-1, 4));
        }
        break;
      case 4:
        if (in.ConsumeBool()) {
          reply->add_rows()->set_offset(in.ConsumeIntegralInRange<uint32_t>(0, 64));
        } else if (reply->rows_size() > 0) {
          reply->mutable_rows()->RemoveLast();
        }
        break;
      case 5:
        if (!data.empty()) {
          // The mask is never 0, so the chosen byte does change.
          data[in.ConsumeIntegralInRange<size_t>(0, data.size() - 1)] ^=
              static_cast<char>(in.ConsumeIntegralInRange(1, 255));
        }
        break;
      case 6:
        // A shorter size cuts off bytes that rows still point to; a longer one adds up to 16 bytes
        // of filler that no row accounts for.
        data.resize(in.ConsumeIntegralInRange<size_t>(0, data.size() + 16), 'd');
        break;
      default:
        reply->set_status(AStatus(in));
        break;
    }
  }
}

void Change(FuzzedDataProvider& in, MultiTabletGetResponse* reply, std::string& data) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      if (reply->responses_size() > 0) reply->mutable_responses()->RemoveLast();
      break;
    case 1:
      reply->add_responses()->set_status(AStatus(in));
      break;
    case 2:
      reply->set_status(AStatus(in));
      break;
    default:
      break;
  }
  // This runs after each case above, the one that changes nothing included, and may pick the
  // response just added. All responses share the one data string, so a byte edit made here can
  // damage the cells of another response.
  if (reply->responses_size() > 0) {
    Change(in, reply->mutable_responses(in.ConsumeIntegralInRange(0, reply->responses_size() - 1)),
           data);
  }
}

// The first answer to `proc` is the real one rewritten by `script`, on the fixture's thread.
template <typename Reply>
void Rewrite(DBProg proc, std::string script) {
  // The script is captured by value because the lambda runs after this function has returned.
  g_cluster->On(Db(proc)).Once().EditBytes([script](std::string& message, std::string& data) {
    FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(script.data()), script.size());
    // Integers are taken from the end of the script and strings from its front. A last byte of 16
    // gives 16 % 8 = 0 and the other bytes become the message; 17 gives 1 and the reply is edited.
    // An empty script also gives 0, so the message becomes empty.
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      message = in.ConsumeRemainingBytesAsString();
      return;
    }
    Reply reply;
    // The partial forms of parsing and serializing skip the check for required fields, which added
    // tablets, families or rows may lack.
    reply.ParsePartialFromString(message);
    // A reply type with a Change overload that takes data gets that one, here the two get replies;
    // for other types the data passes through as it came. Adding such an overload for a type is
    // enough to switch it over.
    if constexpr (requires { Change(in, &reply, data); }) {
      Change(in, &reply, data);
    } else {
      (void)data;
      Change(in, &reply);
    }
    message = reply.SerializePartialAsString();
  });
}

void LookUp(TableState& state, const std::string& key, bool withPartitions) {
  TabletEntry tablet;
  if (state.GetTabletEntry(key, &tablet, withPartitions) != 0) return;
  // A failed lookup is a fair outcome, but a successful one must give a tablet whose range
  // contains the key, whatever bounds the forged reply named.
  FUZZ_CHECK(tablet.Holds(key));
  FUZZ_CHECK(RangeWellFormed(tablet.startKey(), tablet.endKey()));
  if (!withPartitions) return;
  FUZZ_CHECK(tablet.hasPartitions());
  const std::vector<std::string>& splits = tablet.partitionStartKeys();
  for (size_t i = 0; i < splits.size(); ++i) {
    FUZZ_CHECK(tablet.Holds(splits[i]));
    // Strictly less, so duplicates fail as well as disorder: "a", "b", "b" stops at the third key.
    // An empty list passes.
    if (i > 0) FUZZ_CHECK(CompareKeys(splits[i - 1], splits[i]) < 0);
  }
}

void ListTablets(TableState& state, const std::string& start, const std::string& end) {
  TabletLookupResponse map;
  if (state.GetFullTabletMap(start, end, &map) == 0) {
    // Starting at 1 gives each tablet a predecessor, and maps of no tablet or one tablet pass.
    for (int i = 1; i < map.desc_size(); ++i) {
      FUZZ_CHECK(CompareKeys(map.desc(i - 1).startkey(), map.desc(i).startkey()) < 0);
    }
  }
  // The start value of -1 makes a call that reports success without setting the count fail the
  // check.
  int count = -1;
  if (state.GetNumTabletsInRange(start, end, &count) == 0) FUZZ_CHECK(count >= 0);
}

void RefreshSchema(TableState& state) {
  TableSchema& schema = *state.schema();
  if (schema.UpdateSchema() != 0) return;
  std::vector<uint32_t> ids;
  schema.GetSchemaFamilyIds(&ids);
  FUZZ_CHECK(ids.size() == schema.getNumCF());
  // Whichever family of a repeated id the cache keeps, each id listed is found.
  for (const uint32_t id : ids) {
    SchemaFamily family;
    FUZZ_CHECK(schema.GetSchemaFamily(id, &family) == 0);
  }
  if (const auto maps = schema.GetJsonMaps()) {
    // One path per id: a repeated id in the listing must not make the sorted list longer than the
    // map.
    FUZZ_CHECK(maps->sortedIds.size() == maps->idToPath.size());
    if (maps->compressionTypes)
      FUZZ_CHECK(maps->compressionTypes->size() == maps->sortedIds.size());
  }
  // A miss refreshes again, from the real listing; a name may hold any byte.
  for (const char* name : {"default", "cf2", ""}) {
    int32_t id = 0;
    if (schema.GetFamilyId(name, &id) == 0) (void)schema.GetFamilyName(id);
  }
}

// Reads every byte that each cell of a result points at.
void TouchCells(const VektCResult* result) {
  if (result == nullptr) return;
  const hb_cell_t** cells = nullptr;
  size_t n = 0;
  if (const_cast<VektCResult*>(result)->cellRecords(&cells, &n) != 0) return;
  // Being volatile, the sink keeps the compiler from dropping reads whose sum nobody uses; without
  // it a cell reaching outside its buffer could go unnoticed.
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < n; ++i) {
    const hb_cell_t& cell = *cells[i];
    for (size_t k = 0; k < cell.family_len; ++k) sink = sink + cell.family[k];
    for (size_t k = 0; k < cell.qualifier_len; ++k) sink = sink + cell.qualifier[k];
    for (size_t k = 0; k < cell.value_len; ++k) sink = sink + cell.value[k];
  }
}

void Read(FuzzedDataProvider& in, OpTable& table, bool multiTablet) {
  // All keys are in place before the first pointer into one is passed to setRow, since growing the
  // vector could move their bytes. Declared before the gets, they also outlive them.
  std::vector<std::string> keys;
  for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) keys.push_back(AKey(in));
  std::vector<std::unique_ptr<VektCGet>> owned;
  std::vector<ApiCommonGet*> gets;
  for (const std::string& key : keys) {
    owned.push_back(std::make_unique<VektCGet>());
    owned.back()->setRow(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    gets.push_back(owned.back().get());
  }
  const int err = multiTablet ? apiCommonMultiTabletGet(gets, false, table, nullptr)
                              : apiCommonGet(gets, false, table, nullptr, false, false);
  if (err == 0) {
    for (const auto& get : owned) TouchCells(get->getResult());
  }
  // The chain outlives the results that point into it.
  Arena* chain = gets.front()->getAllocator();
  owned.clear();
  apiCommonFreeArenas(chain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vekt::test::EnterSandbox();
  g_cluster = new MiniCluster({.servers = 1});
  // The single split key makes two tablets, so "a" and "n" live in different ones and a get of
  // several keys can span both.
  const auto tablets =
      g_cluster->CreateTable("/t", {.families = {{1, "default"}, {2, "cf2"}}, .splitKeys = {"m"}});
  TableClient writer(*g_cluster);
  for (const auto& tablet : tablets) {
    for (const char* key : kKeys) {
      // A row needs a key.
      if (*key == '\0' || !RangeHolds(tablet.startkey(), tablet.endkey(), key)) continue;
      // Each row has a short cell in one family and a 300-byte cell in the other, giving the
      // length and offset edits something to cut into. A failed write stops the run, as later
      // reads would have nothing to find.
      FUZZ_CHECK(writer.Put(g_cluster->MasterOf(tablet.fid().cid()), tablet.fid(),
                            {{key,
                              {{1, TableClient::Cells("c", std::string("v-") + key, 5)},
                               {2, TableClient::Cells("d", std::string(300, 'w'), 6)}}}}) == 0);
    }
  }
  // Time stands still for the client, whose back-offs then cost nothing.
  static ManualClock* clock = new ManualClock;
  clock->SkipSleeps();
  g_client = new TestClient(*g_cluster);
  g_client->SoftMount();
  g_table = new InodeRef((*g_client)->GetInodeTable().CreateOrUpdate(
      Fid(tablets[0].table()), g_cluster->Stat("/t").attr, {.isTable = true}));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int call = in.ConsumeIntegralInRange(0, 4);
  // The script comes off the front of the input before any request key is drawn, so the bytes
  // after it are left for the request.
  const std::string script = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 512));
  // A state of its own for each input, so that what one reply left cached decides nothing later.
  TableState state(**g_table, g_client->get(), g_client->get());
  OpTable table{**g_client, state, &(*g_client)->putBuffers()};
  switch (call) {
    case 0: {
      const bool withPartitions = in.ConsumeBool();
      Rewrite<TabletLookupResponse>(TabletLookupProc, script);
      if (withPartitions) {
        // The second rule covers a different call and has its own script, so the tablet and its
        // split keys can be damaged independently.
        Rewrite<GetPartitionSplitsResponse>(
            GetPartitionSplitsProc, in.ConsumeBytesAsString(in.ConsumeIntegralInRange(0, 64)));
      }
      LookUp(state, AKey(in), withPartitions);
      break;
    }
    case 1: {
      Rewrite<TabletLookupResponse>(TabletLookupProc, script);
      // Drawn in its own statement because C++ leaves the order of evaluating arguments open; two
      // draws within one call could swap start and end between compilers. Nothing orders the two
      // keys, so start may lie past end.
      const std::string start = AKey(in);
      ListTablets(state, start, AKey(in));
      break;
    }
    case 2:
      // One of the two replies is rewritten per input; the other stays real, so a damaged listing
      // meets true attributes or the reverse.
      if (in.ConsumeBool()) {
        Rewrite<ColumnFamilyScanResponse>(ColumnFamilyScanProc, script);
      } else {
        Rewrite<GetTableSchemaResponse>(GetTableSchemaProc, script);
      }
      RefreshSchema(state);
      break;
    case 3:
      Rewrite<GetResponse>(GetProc, script);
      Read(in, table, false);
      break;
    default:
      Rewrite<MultiTabletGetResponse>(MultiTabletGetProc, script);
      Read(in, table, true);
      break;
  }
  // A rule whose call was never sent is still armed, for instance the split-keys rule when the
  // lookup before it failed. Left in place, it would rewrite an answer for a later input, and a
  // finding could not be reproduced from its own input. Cases therefore break to this line and do
  // not return early.
  g_cluster->ClearRules();
  return 0;
}
