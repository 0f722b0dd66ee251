// The decoder of a stream's message rows as a scan hands them out: the row's first family is
// rebuilt into its document and read into the stream fields of the row (format/stream's
// DecodeMessageRow), all of it in the row's arena. A refused row keeps no messages; its result
// becomes the row's error, which the consumer reports rather than passing over the row.
#pragma once

#include <string>
#include <string_view>

namespace vekt::fs {

class Arena;
class TableState;
struct JsonFamilyMaps;
struct ScannedRow;

// 0, or EINVAL: no family map for the table, a first family that does not decode, a key that is
// no message key with a sequence number, a row that arrives with an error, or a document that
// breaks the row format.
[[nodiscard]] int DecodeStreamScannedRow(TableState& table, Arena* arena, ScannedRow* srow);
// The same with the table's family maps at hand.
[[nodiscard]] int DecodeStreamRow(const JsonFamilyMaps& maps, Arena* arena, ScannedRow* srow);

// The key at which a scan resumes after the row with `lastKey`: the same partition's next
// sequence number, without a message count. Empty when `lastKey` is no such key.
std::string RunnelGetNextKey(std::string_view lastKey);

}  // namespace vekt::fs
