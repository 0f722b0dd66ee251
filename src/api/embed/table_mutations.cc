// Puts and deletes of the flat table interface: their creation, cells and sends, and the
// completions that fill the server's record, call it back and destroy the mutation.
#include <cerrno>
#include <cstdint>
#include <limits>

#include "api/embed/table_flat.h"
#include "api/table/mutation_kinds.h"
#include "trace/trace.h"

using vekt::fs::BytesOf;
using vekt::fs::HandleOf;
using vekt::fs::RefuseLongBytes;
using vekt::fs::TextOf;
using vekt::fs::ValueOf;

namespace {

using MutationCreate = int32_t (*)(const byte_t*, size_t, void**);

// In object-store mode a mutation is made unbufferable, so that it is flushed as it is applied.
int32_t CreateMutation(const char* entry, MutationCreate create, const iovec& key, uint64_t* out) {
  if (const int32_t err = RefuseLongBytes(entry, {key})) return err;
  vdb_mutation_t made = nullptr;
  // A null `out` reaches the create call as null, so the answer to it is the client's own; `made`
  // is read only after a 0, and the caller's handle is untouched until everything has succeeded.
  int32_t err = create(BytesOf(key), key.iov_len, out == nullptr ? nullptr : &made);
  if (err != 0) return err;
  if (vekt::fs::UnbufferedMutations()) {
    // Set before the handle is given out, so the server cannot send a mutation that still has the
    // client's default buffering.
    err = vdb_mutation_set_bufferable(made, false);
  }
  if (err == 0) {
    *out = ValueOf(made);
  } else {
    // A mutation that could not be made unbufferable is destroyed here, since the caller gets only
    // the error and no handle with which to free it.
    vdb_mutation_destroy(made);
  }
  return err;
}

// The one way out for puts and deletes. `field` is the server's callback entry, checked before the
// send because the completion calls through it; `record` travels as the completion's argument and
// must stay alive until then. A refusal returns before the client sees the mutation, so no
// completion runs and the handle is still the server's to send again or destroy.
int32_t SendMutation(const char* entry, uint64_t client, uint64_t mutation,
                     DizVdbCallbackFunc& field, hb_mutation_cb completion, void* record) {
  if (const int32_t err = vekt::fs::RefuseSend(entry, field, record)) return err;
  return vdb_mutation_send(HandleOf(client), HandleOf(mutation), completion, record);
}

// A put's or delete's completion: the schema version when a result came, then the callback.
void CompleteMutation(int32_t err, hb_mutation_t mutation, hb_result_t result, void* cbarg) {
  auto* wa = static_cast<DizVdbResultsWA*>(cbarg);
  // On an error, or a success without a result, `schemaVn` keeps whatever the server put there
  // before the send.
  if (err == 0 && result != nullptr) {
    vdb_result_get_schemavn(result, &wa->schemaVn);
  }
  // The callback entry is read again here, not remembered from the send. The record is not touched
  // after this call, so the server may reuse or free it inside its callback.
  vekt::fs::CallbackOf(dizVdbCalls.cgoCallback)(wa->cbarg, err);
  if (result != nullptr) vdb_result_destroy(result);
  // A completed send consumes the mutation: the server must not use or destroy its handle once the
  // callback has returned.
  vdb_mutation_destroy(mutation);
}

}  // namespace

int32_t VdbPutCreate(struct iovec key, uint64_t* put) {
  return CreateMutation("VdbPutCreate", vdb_put_create, key, put);
}

int32_t VdbDeleteCreate(struct iovec key, uint64_t* del) {
  return CreateMutation("VdbDeleteCreate", vdb_delete_create, key, del);
}

// Differs from VdbPutCreate only in the client's create function; the buffering rule and the
// clean-up after a failure are shared.
int32_t VdbZsiPutCreate(struct iovec rowKey, uint64_t* put) {
  return CreateMutation("VdbZsiPutCreate", vdb_put_create_zsi, rowKey, put);
}

int32_t VdbZsiDeleteCreate(struct iovec rowKey, uint64_t* del) {
  return CreateMutation("VdbZsiDeleteCreate", vdb_delete_create_zsi, rowKey, del);
}

// Takes the handle of a put or of a delete, since both kinds are the same mutation type to the
// client.
int32_t VdbMutationSetTableName(uint64_t mut, struct iovec tableName) {
  if (const int32_t err = RefuseLongBytes("VdbMutationSetTableName", {tableName})) return err;
  return vdb_mutation_set_table(HandleOf(mut), TextOf(tableName), tableName.iov_len);
}

int32_t VdbPutAddColumn(uint64_t put, struct iovec family, struct iovec qual, struct iovec val) {
  if (const int32_t err = RefuseLongBytes("VdbPutAddColumn", {family, qual, val})) return err;
  return vdb_put_add_column(HandleOf(put), TextOf(family), family.iov_len, BytesOf(qual),
                            qual.iov_len, BytesOf(val), val.iov_len);
}

int32_t VdbPutAddTsColumn(uint64_t put, struct iovec family, struct iovec qual, struct iovec val,
                          int64_t ts) {
  if (const int32_t err = RefuseLongBytes("VdbPutAddTsColumn", {family, qual, val})) return err;
  return vdb_put_add_ts_column(HandleOf(put), BytesOf(family), family.iov_len, BytesOf(qual),
                               qual.iov_len, BytesOf(val), val.iov_len, ts);
}

// Adds a delete of a column to a put. There is no timestamp parameter: the largest int64,
// 9223372036854775807, is passed, where VdbDeleteAddColumn lets the caller choose.
int32_t VdbPutAddDeleteColumn(uint64_t put, struct iovec family, struct iovec qual) {
  if (const int32_t err = RefuseLongBytes("VdbPutAddDeleteColumn", {family, qual})) return err;
  return vdb_put_add_delete_column(HandleOf(put), BytesOf(family), family.iov_len, BytesOf(qual),
                                   qual.iov_len, std::numeric_limits<int64_t>::max());
}

int32_t VdbDeleteAddColumn(uint64_t del, struct iovec family, struct iovec qual, int64_t ts) {
  if (const int32_t err = RefuseLongBytes("VdbDeleteAddColumn", {family, qual})) return err;
  return vdb_delete_add_column(HandleOf(del), BytesOf(family), family.iov_len, BytesOf(qual),
                               qual.iov_len, ts);
}

int32_t VdbPutSend(uint64_t client, uint64_t put, void* cbarg, DizVdbResultsWA* wa) {
  // The record is null-checked here because it is written before SendMutation gets to judge it.
  // The argument has to be in place before the send, as the completion may run on another thread
  // before the send returns.
  if (wa != nullptr) wa->cbarg = cbarg;
  return SendMutation("VdbPutSend", client, put, dizVdbCalls.cgoCallback, VdbPutCallback, wa);
}

int32_t VdbDeleteSend(uint64_t client, uint64_t del, void* cbarg, DizVdbResultsWA* wa) {
  if (wa != nullptr) wa->cbarg = cbarg;
  return SendMutation("VdbDeleteSend", client, del, dizVdbCalls.cgoCallback, VdbDeleteCallback, wa);
}

// Uses the callback entry of the other table, `dizVdbZsiCalls`, and its own record type; the entry
// checked here must be the one that VdbZsiPutCallback calls.
int32_t VdbZsiPutSend(uint64_t client, uint64_t put, DizZsiPutResultWA* wa, void* cbarg) {
  if (wa != nullptr) wa->cbarg = cbarg;
  return SendMutation("VdbZsiPutSend", client, put, dizVdbZsiCalls.cgoCallback, VdbZsiPutCallback,
                      wa);
}

void VdbPutCallback(int32_t err, hb_client_t /*client*/, hb_mutation_t put, hb_result_t result,
                    void* cbarg) {
  CompleteMutation(err, put, result, cbarg);
}

void VdbDeleteCallback(int32_t err, hb_client_t /*client*/, hb_mutation_t del, hb_result_t result,
                       void* cbarg) {
  CompleteMutation(err, del, result, cbarg);
}

// A put that succeeded without a result, or whose result carries no version id, was applied: 0
// with no version, so that the server does not redo an index action that took place.
void VdbZsiPutCallback(int32_t err, hb_client_t /*client*/, hb_mutation_t put, hb_result_t result,
                       void* cbarg) {
  auto* wa = static_cast<DizZsiPutResultWA*>(cbarg);
  // Cleared first, so that a reused record cannot show the version of an earlier put after an
  // error or a result without one.
  wa->version = {nullptr, 0};
  if (err == 0 && result != nullptr) {
    const byte_t* version = nullptr;
    size_t length = 0;
    // A failure to read the version is not reported: `err` stays 0 and the pair stays empty.
    if (vdb_result_get_versionid(result, &version, &length) == 0 && version != nullptr) {
      // The version is borrowed from the result, not copied, so the server must copy what it wants
      // to keep before its callback returns.
      wa->version = {const_cast<byte_t*>(version), length};
    }
    vdb_result_get_schemavn(result, &wa->schemaVn);
  }
  // Must come before the result is destroyed, as `version` may point into it.
  vekt::fs::CallbackOf(dizVdbZsiCalls.cgoCallback)(wa->cbarg, err);
  if (result != nullptr) vdb_result_destroy(result);
  vdb_mutation_destroy(put);
}
