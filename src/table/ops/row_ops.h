// The operations on one row that the table service carries out in one step: increment, append,
// check-and-put or delete, and the two forms of update-and-get. Each runs on its caller's thread,
// blocks it, and follows the row's tablet as it splits and moves (follow_tablet.h). The calling
// thread's user (cluster/identity/api_user.h) goes with every request.
//
// With `shouldFlush`, the table's buffered puts of the row's range are sent first, so that the
// operation sees them. A reply that says the client's schema is old has the table's schema
// fetched again once, as the call ends, whatever its result. EOPNOTSUPP means that the table
// carries the bulk-load attribute.
//
// Results: 0, a positive errno, or the negated value each function names. The request objects
// are borrowed for the call and everything taken from them is given back before it returns.
#pragma once

#include <cstdint>
#include <vector>

namespace vekt::fs {

class ApiCommonIncrement;
class ApiCommonPut;
class ApiCommonRowConstraint;
class ApiCommonUpdateAndGet;
class StringRef;
struct OpTable;

// Adds the object's amounts to its columns; the object reads the new values. A failed flush ends
// the call with its error, nothing sent.
[[nodiscard]] int apiCommonIncrement(ApiCommonIncrement* inc, OpTable& table, bool shouldFlush);

// Appends the put's values to its columns; with `needResult` the put receives the new values.
// -EINVAL for a put that is not TYPE_PUT_ROW, nothing read or sent, and for a reply whose count of
// new values differs from the cells sent, which the put then does not see.
[[nodiscard]] int apiCommonAppend(ApiCommonPut* put, OpTable& table, bool shouldFlush,
                                  bool needResult);

// Applies `put` to the row `key` if the cell (`familyId` when `useCf`, `column` if given) holds
// `value`, or, without a value, does not exist. Whether it was applied reaches the put through
// setStatus(1), even on an error. -EINVAL, nothing sent, for a buffered put type or a row that does
// not encode. A failed flush is traced and the check goes out all the same.
[[nodiscard]] int apiCommonCheckAndPutOrDeleteRPC(ApiCommonPut* put, OpTable& table,
                                                  bool shouldFlush, const StringRef* key,
                                                  int familyId, const StringRef* column,
                                                  const StringRef* value, bool useCf);

// Applies the puts of one row of a binary table if its condition holds: that the columns of
// `checkConstraint` do not exist (`checkForNonExist`), or the serialised `filter`. The first put
// gets setStatus(1) when the condition failed, else 0. EINVAL for no puts, nothing else done;
// E2BIG or a put's own error for rows that do not encode, nothing sent. `useCf` changes nothing.
[[nodiscard]] int apiCommonUpdateAndGetRPC(std::vector<ApiCommonPut*>& puts, OpTable& table,
                                           bool shouldFlush, const StringRef* key,
                                           bool checkForNonExist,
                                           ApiCommonRowConstraint* checkConstraint,
                                           const StringRef* filter, bool useCf, bool isChangelog);

// Changes one row of a document table if the serialised condition `cond` holds: one serialised
// record per family (`recordRefs`, `familyIds`, `numFam` of them), or with `isDelete` a delete of
// them; `serRowConstraint` (`serRowConstraintSz` bytes, 0 for none) is what the server reads of the
// row. Everything given is copied before the first send. `uag` sees every reply, the failed
// conditions and, through setStatus, the result. Sends again while the row's update says to, up
// to 16 times, then EINVAL. EINVAL for no condition and no records, or a constraint that does not
// parse; E2BIG for a row of 2 GiB or more; nothing sent.
[[nodiscard]] int apiCommonUpdateAndGetRPC(ApiCommonUpdateAndGet* uag, OpTable& table,
                                           bool shouldFlush, const StringRef* key,
                                           const StringRef* recordRefs, const int* familyIds,
                                           int numFam, const uint8_t* serRowConstraint,
                                           int serRowConstraintSz, const StringRef& cond,
                                           bool isDelete, bool isMutationRecord, bool isChangelog);

}  // namespace vekt::fs
