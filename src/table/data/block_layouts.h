// How long the block after each kind of reply is, and whether the reply's own numbers hold
// together: one function per reply, for ReplyBlock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "table/data/reply_block.h"

namespace vekt::fs {

class GetResponse;
class IovArray;
class GetResponse_Row;
class MultiTabletGetResponse;
class ScanResponse;
class ScanRowIndex;

// The bytes of a row that was read: those of all its families.
uint64_t RowLength(const GetResponse_Row& row);

// The rows that were read follow one another; each lies inside the block.
BlockLayout GetBlockLayout(const GetResponse& reply);

// A scan row is its key and then its families; `rows` are the reply's, added up as they were read.
BlockLayout ScanBlockLayout(const ScanResponse& reply, const ScanRowIndex& rows);

// One part per request, each laid out as a get's block, with offsets from the part's start. A
// reply with more or fewer responses than the requests sent is unsound. `parts`, if given,
// receives the length of each part.
BlockLayout MultiGetBlockLayout(const MultiTabletGetResponse& reply, int numRequests,
                                std::vector<uint64_t>* parts = nullptr);

// Appends one entry per part of an opened multi-tablet get block, in order: empty for a part
// without bytes. `parts` must be those of the block's sound layout.
void CutMultiGetBlock(std::span<const uint8_t> plain, const std::vector<uint64_t>& parts,
                      IovArray* out);

}  // namespace vekt::fs
