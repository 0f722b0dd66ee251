// The message rows of one flush: each batch becomes one row under the partition's key, whose
// document in the message family holds the batch's records.
//
//   {"expireIdProd": true,                                 when a record is a producer-expiry one
//    "m": [{"k": key, "v": value, "h": [{"k", "v"}], "d": delta}...],
//    "c": count (byte), "p": client id, "i", "s": idempotent id and sequence (64-bit, idempotent
//    producers only), "t": timestamp type (byte)}
//
// "k" is left out for an empty key and "v" never; "d" is the batch's largest time less the
// record's, a byte up to 127 and a short above, absent for an untimed batch and under log-append
// time. Keys and values enter the documents by reference: the records must outlive the rows.
//
// Every row carries the same key; the server gives each row its partition's next offset. A row is
// the key and the family's encoded document, with the XOR checksum of both.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <vector>

#include "base/string_ref.h"

namespace vekt::fs {

class Arena;
class ProducerRecordBatch;
class PutRequest;
class TableState;

struct MessageRowsLayout {
  StringRef rowKey;
  int32_t familyId = 0;
  StringRef clientId;
  bool idempotent = false;
  int8_t timestampType = 0;  // the topic's
};

// Adds one row per batch, from `head` along `next_`, to `request` (its other fields are the
// caller's) and its bytes, which live in `arena`, to `iovs`. Under create time an untimed batch
// takes `now` as its time; under any other type the rows carry no time and the batches become
// log-append ones, whose completions report the server's time. 0, or the codec's error with no row
// added.
[[nodiscard]] int EncodeMessageRows(Arena* arena, TableState& table,
                                    const MessageRowsLayout& layout, ProducerRecordBatch* head,
                                    int numBatches, int64_t now, PutRequest* request,
                                    std::vector<iovec>* iovs);

}  // namespace vekt::fs
