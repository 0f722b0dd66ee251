// The settings of a scanner, made before its first batch request: table, name space, key range,
// versions, batch size, filter, time range and columns. Each checks its arguments first, then
// that the scan has not started.
#include <cerrno>
#include <cstdint>
#include <memory>

#include "api/table/entry.h"
#include "api/table/request_args.h"
#include "api/table/runtime/scan_handle.h"
#include "table/filter/filter_serializer.h"
#include "table/request/scan.h"
#include "vekt/table.h"

using namespace vekt::db;  // NOLINT(google-build-using-namespace)
using vekt::fs::VektCScan;

namespace {

// Runs `body` on the scan once the handle, the argument checks and the started test have passed.
template <typename Body>
int32_t Set(vdb_scanner_t scanner, std::initializer_list<ArgCheck> checks, Body body) {
  // A refusal returns before the body runs, so a rejected call leaves the scan's settings as they
  // were. The body's own result goes out the same way, which is how the filter setter reports a
  // failure of its own.
  return kTableApi.Run([&]() -> int32_t {
    // The handle is judged before the arguments: a null scanner with a null table name is reported
    // as a null scanner.
    if (scanner == nullptr) return VDB_REFUSE("scanner handle is NULL");
    auto* const live = Live<VektDBScanHandle>(scanner, CKind::kScanner);
    if (live == nullptr) return VDB_REFUSE("scanner handle is invalid");
    // The caller has already evaluated every condition in the list before Set is entered. A
    // condition therefore cannot count on an earlier one having passed, and must be written to
    // hold by itself.
    if (const int32_t err = FirstRefusal(checks)) return err;
    auto& handle = *live;
    // Tested after the arguments, so a bad argument given to a started scan is reported as the bad
    // argument, not as the late call.
    if (handle.scanStarted) {
      return VDB_REFUSE("Cannot modify the scanner object after scan has started.");
    }
    return body(*handle.vektScan);
  });
}

}  // namespace

// A non-null name of length 0 is refused as well, so a table once set can be replaced through this
// call but not cleared.
int32_t vdb_scanner_set_table(vdb_scanner_t scanner, const char* table, size_t tableLen) {
  return Set(scanner,
             {{table == nullptr, "table name is NULL"}, {tableLen == 0, "table name len is 0"}},
             [&](VektCScan& scan) {
               scan.setTable(table, tableLen);
               return 0;
             });
}

int32_t vdb_scanner_set_namespace(vdb_scanner_t scanner, const char* nameSpace,
                                  size_t nameSpaceLen) {
  return Set(
      scanner,
      {{nameSpace == nullptr, "namespace is NULL"}, {nameSpaceLen == 0, "namespace name len is 0"}},
      [&](VektCScan& scan) {
        scan.setNameSpace(nameSpace, nameSpaceLen);
        return 0;
      });
}

// An empty key is refused rather than taken as "from the beginning", so this call can replace a
// start row but not remove it.
int32_t vdb_scanner_set_start_row(vdb_scanner_t scanner, const byte_t* startRow,
                                  size_t startRowLen) {
  return Set(scanner,
             {{startRow == nullptr, "start row is NULL"}, {startRowLen == 0, "start row len is 0"}},
             [&](VektCScan& scan) {
               scan.setStartRow(startRow, startRowLen);
               return 0;
             });
}

// The stop row is not compared with the start row here, so the two can be set in either order.
int32_t vdb_scanner_set_end_row(vdb_scanner_t scanner, const byte_t* stopRow, size_t stopRowLen) {
  return Set(scanner,
             {{stopRow == nullptr, "stop row is NULL"}, {stopRowLen == 0, "stop row len is 0"}},
             [&](VektCScan& scan) {
               scan.setStopRow(stopRow, stopRowLen);
               return 0;
             });
}

int32_t vdb_scanner_set_num_versions(vdb_scanner_t scanner, uint32_t numVersions) {
  return Set(scanner, {}, [&](VektCScan& scan) {
    scan.rowConstraint().setNumVersions(static_cast<int32_t>(numVersions));
    return 0;
  });
}

int32_t vdb_scanner_set_num_max_rows(vdb_scanner_t scanner, uint32_t maxRows) {
  // With an empty check list only the handle and the started test can refuse the call; 0 is passed
  // on like any other count.
  return Set(scanner, {}, [&](VektCScan& scan) {
    scan.setMaxRows(maxRows);
    return 0;
  });
}

int32_t vdb_scanner_set_filter(vdb_scanner_t scanner, const byte_t* filter, int32_t filterLen) {
  // A negative length is refused as an argument: the earlier filter stays.
  return Set(scanner, {{filterLen < 0, "filter len cannot be negative"}}, [&](VektCScan& scan) {
    // The earlier filter goes before the new one is compiled, so a filter that fails to compile
    // leaves the scan with none, unlike a refused argument.
    scan.setFilter(nullptr);
    std::unique_ptr<vekt::fs::FilterSerializer> compiled = CompileFilter(filter, filterLen);
    // This failure arises inside the body, past the argument checks, so it is traced here and
    // returned as EINVAL.
    if (!compiled) {
      VEKT_TRACE(ApiCommon, Err, "Could not serialize filter string");
      return EINVAL;
    }
    scan.setFilter(std::move(compiled));
    return 0;
  });
}

// 0 is accepted; -1 is the first value refused.
int32_t vdb_scanner_set_timestamp(vdb_scanner_t scanner, int64_t ts) {
  return Set(scanner, {{ts < 0, "timestamp cannot be negative"}}, [&](VektCScan& scan) {
    scan.rowConstraint().setTimeStamp(ts);
    return 0;
  });
}

int32_t vdb_scanner_set_timerange(vdb_scanner_t scanner, int64_t min_ts, int64_t max_ts) {
  // The third condition repeats the sign tests so that it speaks only for two valid ends: -1 and
  // -5 are reported as negative, not as out of order. Equal ends are refused too: 5 and 5 fails, 5
  // and 6 passes.
  return Set(scanner,
             {{min_ts < 0, "min timestamp cannot be negative"},
              {max_ts < 0, "max timestamp cannot be negative"},
              {min_ts >= 0 && max_ts >= 0 && max_ts <= min_ts,
               "max timestamp cannot be <= min timestamp"}},
             [&](VektCScan& scan) {
               scan.rowConstraint().setTimeRange(min_ts, max_ts);
               return 0;
             });
}

int32_t vdb_scanner_add_column(vdb_scanner_t scanner, const byte_t* family, size_t familyLen,
                               const byte_t* qualifier, size_t qualLen) {
  // Only the family is checked. The qualifier and its length are passed on as given, even when the
  // pointer is null.
  return Set(scanner,
             {{family == nullptr, "family is NULL"},
              {HoldsNul(family, familyLen), "family holds a NUL byte"}},
             [&](VektCScan& scan) {
               scan.rowConstraint().addColumn(reinterpret_cast<const char*>(family), familyLen,
                                              qualifier, qualLen, false, 0, nullptr, 0);
               return 0;
             });
}
