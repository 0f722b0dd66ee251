/*
 * Prepares a result with the families and columns of a mutation request, then stores the reply's
 * new values in it. The values are matched to cells by position alone, so the families must stand
 * in request order and the counts must agree before a cell is written. Naming families by id is a
 * separate step, for rows whose families have only ids, and a cache lets several rows share one
 * name string.
 */
#include "table/result/mutation_result.h"

#include <cerrno>
#include <memory>
#include <string>

#include "proto/dbserver.pb.h"
#include "table/request/key_value.h"
#include "table/request/row_constraint.h"
#include "table/result/result.h"
#include "trace/trace.h"

namespace vekt::fs {
namespace {

// Bytes from a peer: its count of values must match the columns asked for before any is read.
bool CountMatches(const VektCResult& result, int replyCount, const char* what) {
  // The sign is checked first, since a negative count cast to unsigned would become a huge one.
  if (replyCount >= 0 && static_cast<uint32_t>(replyCount) == result.getCellCount()) return true;
  VEKT_TRACE(LibHdfsApi, Err, "The %s reply has %d values for %u columns", what, replyCount,
             result.getCellCount());
  return false;
}

VektCColumnFamily& KeyValueFamily(const VektCResult& result, int pos) {
  // The cast is unchecked. It holds for the families that populateFamilyQualifierNames adds, and
  // both callers turn away row-column and JSON results before they get here.
  return *static_cast<VektCColumnFamily*>(result.getFamily(pos));
}

// The family's columns from reply position `startIndex` on; the status of its last failed one.
int processResponse(VektCColumnFamily& family, const IncrementResponse& resp, int startIndex) {
  int err = 0;
  for (uint32_t k = 0; k < family.getCellCount(); ++k) {
    const IncrementResponse_Cell& cell = resp.cells(startIndex + static_cast<int>(k));
    if (cell.status() != 0) {
      VEKT_TRACE(JniCommon, Err, "Error in increment operation for cell %lld", startIndex + k);
      err = cell.status();
    }
    // Runs for a failed column too, so a nonzero status does not mean that the cell kept its
    // earlier value.
    family.getKeyValue(k)->setLongValue(cell.newvalue());
  }
  return err;
}

}  // namespace

void populateFamilyQualifierNames(VektCResult& result, const VektCRowConstraint& rc) {
  for (uint32_t i = 0; i < rc.getNumColumnFamilies(); ++i) {
    const VektCColumnFamily& source = *rc.getColumnFamily(i);
    auto* family = new VektCColumnFamily(source);
    family->setFamilyId(source.getFamilyId());
    // The request borrows the caller's name, and the caller may free it once the request is gone;
    // the result lives on, so it holds a name of its own.
    family->setFamily(nullptr, 0);
    family->setFamily(std::make_shared<const std::string>(source.familyName()));
    result.addFamily(family);
  }
}

int extractResult(VektCResult& result, const IncrementResponse& resp) {
  if (result.isRowcolCF() || result.isJson() ||
      !CountMatches(result, resp.cells_size(), "increment")) {
    return EINVAL;
  }
  int err = 0;
  int start = 0;
  for (int f = 0; f < result.getNumFam(); ++f) {
    VektCColumnFamily& family = KeyValueFamily(result, f);
    if (const int familyErr = processResponse(family, resp, start); familyErr != 0) {
      VEKT_TRACE(LibHdfsApi, Err, "Error in increment operation for column family: %lld", f);
      err = familyErr;
    }
    // With families of 2 and 3 columns, the first reads reply cells 0 and 1 and the second 2 to 4;
    // CountMatches has made sure that there are 5.
    start += static_cast<int>(family.getCellCount());
  }
  return err;
}

int extractResult(VektCResult& result, const AppendResponse& resp) {
  if (result.isRowcolCF() || result.isJson() ||
      !CountMatches(result, resp.newvalues_size(), "append")) {
    return EINVAL;
  }
  int pos = 0;
  for (int f = 0; f < result.getNumFam(); ++f) {
    VektCColumnFamily& family = KeyValueFamily(result, f);
    for (uint32_t k = 0; k < family.getCellCount(); ++k) {
      // `pos` runs on across the families and stays within the reply because the counts were found
      // equal.
      family.getKeyValue(k)->updateValue(resp.newvalues(pos++));
    }
  }
  return 0;
}

int populateFamilyNames(VektCResult& result, const FamilyNameLookup& lookup,
                        FamilyNameCache* cache) {
  for (int f = 0; f < result.getNumFam(); ++f) {
    VektColumnFamily& family = *result.getFamily(f);
    const int id = family.getFamilyId();
    if (cache != nullptr) {
      if (auto it = cache->find(id); it != cache->end()) {
        family.setFamily(it->second);
        continue;
      }
    }
    std::shared_ptr<const std::string> shared = lookup ? lookup(id) : nullptr;
    // An empty `lookup` ends here as well, but only at an id that the cache does not have.
    if (shared == nullptr) return ENOMEM;
    family.setFamily(shared);
    // The move comes last, because it empties `shared`, which the family is given first.
    if (cache != nullptr) cache->emplace(id, std::move(shared));
  }
  return 0;
}

}  // namespace vekt::fs
