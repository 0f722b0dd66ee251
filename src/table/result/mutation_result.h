// The result of an increment or append that asks for one: the request's families and columns,
// filled with the new values of the reply. And the naming of families that a decoded row knows
// only by id. Same thread as the result.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "table/request/column_family.h"

namespace vekt::fs {

class AppendResponse;
class IncrementResponse;
class VektCResult;
class VektCRowConstraint;

// Ids to names, kept by a scan for all its rows; each row's families share the names.
using FamilyNameCache = std::map<int, SharedFamilyName>;

// The name of a family id in the table's schema, refreshing it once when the id is unknown;
// nothing when the table has no such family. Supplied by the table operation layer.
// A family's name by its id, as one string that the rows naming it may share; null for none.
using FamilyNameLookup = std::function<std::shared_ptr<const std::string>(int id)>;

// One copying family per family of `rc`, in order, each with copies of the request's name and
// qualifiers and no values. The result must be a key-value row with no families yet.
void populateFamilyQualifierNames(VektCResult& result, const VektCRowConstraint& rc);

// The reply's values into the result's cells, in row order, replacing any earlier ones. Both
// refuse, with EINVAL and the result untouched, a reply whose count differs from the cells'. The
// increment form returns the status of the last failing column of the last family with one,
// having stored every value all the same.
[[nodiscard]] int extractResult(VektCResult& result, const IncrementResponse& resp);
[[nodiscard]] int extractResult(VektCResult& result, const AppendResponse& resp);

// Names every family by its id, from `cache` when it has the id, else from `lookup`, and adds
// what it looked up to `cache` when given. ENOMEM at the first id without a name; the families
// before it keep theirs.
[[nodiscard]] int populateFamilyNames(VektCResult& result, const FamilyNameLookup& lookup,
                                      FamilyNameCache* cache);

}  // namespace vekt::fs
