// The flat table entry points of an embedding server (vekt/embed_tables.h): plain 64-bit handles
// and iovec byte strings over the C table API, and what they share.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "vekt/embed.h"
#include "vekt/export.h"
#include "vekt/table.h"

namespace vekt::fs {

// A handle's value and the table API's handle it stands for.
inline void* HandleOf(uint64_t value) { return reinterpret_cast<void*>(value); }
// The inverse of HandleOf: a null handle becomes 0, so 0 stands for no handle. Connections,
// clients, puts and the rest all share this one integer type, so the compiler does not notice one
// passed in place of another.
inline uint64_t ValueOf(void* handle) { return reinterpret_cast<uint64_t>(handle); }

// A byte string's pointer and length as the table API takes them.
inline const byte_t* BytesOf(const iovec& bytes) {
  // Nothing is copied and the length is left behind, so a caller passes iov_len beside it, as
  // VdbColdescCreate does.
  return static_cast<const byte_t*>(bytes.iov_base);
}
// Drops the length: whoever takes the result has only the pointer, so the text must carry its own
// terminating NUL.
inline const char* TextOf(const iovec& bytes) { return static_cast<const char*>(bytes.iov_base); }

// 0, or EINVAL (traced, naming `entry`) when a length does not fit the table API's 32 bits.
[[nodiscard]] int32_t RefuseLongBytes(const char* entry, std::initializer_list<iovec> strings);

// The server's completion callback of a table, as it stands now.
inline DizVdbCallbackFunc CallbackOf(DizVdbCallbackFunc& field) {
  // Takes the field by reference because the atomic load must act on the server's own variable; a
  // copy made for the call would be a plain read that can race with a store. Gives null while no
  // callback is set.
  return std::atomic_ref(field).load(std::memory_order_acquire);
}

// 0, or EINVAL (traced) for a send that could not call back: no callback yet, or no record.
[[nodiscard]] int32_t RefuseSend(const char* entry, DizVdbCallbackFunc& field, const void* record);

// Set once by VdbZsiSetProcAsCorra: puts and deletes are then made unbufferable.
bool UnbufferedMutations();

}  // namespace vekt::fs

extern "C" {
// Holds for the whole process, and no call takes it back.
VEKT_EXPORT void VdbZsiSetProcAsCorra();
// Both outputs are required, and a null one gives EINVAL before any connection is tried. After a
// failed create *client is 0.
VEKT_EXPORT int32_t VdbConnectionCreate(void* zkQuorum, void* zkRoot, uint64_t* conn,
                                        uint64_t* client);
VEKT_EXPORT int32_t VdbAdminCreate(uint64_t conn, uint64_t* admin);
// Makes a client besides the one VdbConnectionCreate already returns for the connection. After a
// failure *client is overwritten too, with 0 if no handle was made.
VEKT_EXPORT int32_t VdbClientCreate(uint64_t conn, uint64_t* client);
// EINVAL for a family longer than 2147483647 bytes. Only success writes *coldesc.
VEKT_EXPORT int32_t VdbColdescCreate(struct iovec family, uint64_t* coldesc);
// Each element of coldescs is a value from VdbColdescCreate. A negative count gives EINVAL. The
// lengths in nameSpace and tableName are ignored, here and in the table calls below, so both must
// end in a NUL.
VEKT_EXPORT int32_t VdbTableCreate(uint64_t admin, struct iovec nameSpace, struct iovec tableName,
                                   uint64_t* coldescs, int32_t numColdesc);
VEKT_EXPORT int32_t VdbTableExists(uint64_t admin, struct iovec nameSpace, struct iovec tableName);
VEKT_EXPORT int32_t VdbTableDelete(uint64_t admin, struct iovec nameSpace, struct iovec tableName);
VEKT_EXPORT int32_t VdbTableExpire(uint64_t admin, struct iovec nameSpace, struct iovec tableName);
VEKT_EXPORT int32_t VdbTableIsOLT(uint64_t admin, struct iovec nameSpace, struct iovec tableName);
VEKT_EXPORT int32_t VdbTableAddColumnFamily(uint64_t admin, struct iovec nameSpace,
                                            struct iovec tableName, uint64_t coldesc);
VEKT_EXPORT int32_t VdbTableModifyColumnFamily(uint64_t admin, struct iovec nameSpace,
                                               struct iovec tableName, uint64_t coldesc);
VEKT_EXPORT int32_t VdbZsiTableSetAsOLT(uint64_t admin, struct iovec nameSpace,
                                        struct iovec tableName);
// EBADE for bytes that are no such message; VdbGetObjStoreAttrs calls back before it returns.
VEKT_EXPORT int32_t VdbUpdateObjStoreAttrs(uint64_t client, DizFid* fid, void* attrBytes,
                                           int32_t attrByteSize);
// EBADE if either byte string does not parse, EINVAL for a null fid. A size of 0 stands for an
// empty message, whatever the pointer.
VEKT_EXPORT int32_t VdbUpdateBucketVn(uint64_t client, DizFid* fid, void* vnInfoBytes,
                                      int32_t vnInfoBytesLen, void* verifyVnInfoBytes,
                                      int32_t verifyVnInfoBytesLen);
// The callback is the cgoCallback of dizVdbCalls, run on the calling thread, so a lock held across
// this call is still held inside it. With no callback set, EINVAL is returned and nothing is
// called. On success wa->data is valid only until the callback returns.
VEKT_EXPORT int32_t VdbGetObjStoreAttrs(uint64_t client, DizFid* fid, void* cbarg, DizAttrsWA* wa,
                                        int forceRefresh);

// Takes the row key alone: the table is named through VdbMutationSetTableName, and the client
// comes in only with the send.
VEKT_EXPORT int32_t VdbPutCreate(struct iovec key, uint64_t* put);
VEKT_EXPORT int32_t VdbDeleteCreate(struct iovec key, uint64_t* del);
VEKT_EXPORT int32_t VdbZsiPutCreate(struct iovec rowKey, uint64_t* put);
VEKT_EXPORT int32_t VdbZsiDeleteCreate(struct iovec rowKey, uint64_t* del);
VEKT_EXPORT int32_t VdbMutationSetTableName(uint64_t mut, struct iovec tableName);
VEKT_EXPORT int32_t VdbPutAddColumn(uint64_t put, struct iovec family, struct iovec qual,
                                    struct iovec val);
// Differs from VdbPutAddColumn only in the explicit ts; VdbDeleteAddColumn takes one too, while
// VdbPutAddDeleteColumn has none.
VEKT_EXPORT int32_t VdbPutAddTsColumn(uint64_t put, struct iovec family, struct iovec qual,
                                      struct iovec val, int64_t ts);
VEKT_EXPORT int32_t VdbPutAddDeleteColumn(uint64_t put, struct iovec family, struct iovec qual);
VEKT_EXPORT int32_t VdbDeleteAddColumn(uint64_t del, struct iovec family, struct iovec qual,
                                       int64_t ts);
VEKT_EXPORT int32_t VdbPutSend(uint64_t client, uint64_t put, void* cbarg, DizVdbResultsWA* wa);
VEKT_EXPORT int32_t VdbDeleteSend(uint64_t client, uint64_t del, void* cbarg, DizVdbResultsWA* wa);
// The record comes before cbarg here, the other way round from VdbPutSend and VdbDeleteSend. A C
// caller that swaps them gets no compile error, since void* converts both ways there.
VEKT_EXPORT int32_t VdbZsiPutSend(uint64_t client, uint64_t put, DizZsiPutResultWA* wa,
                                  void* cbarg);
VEKT_EXPORT void VdbPutCallback(int32_t err, hb_client_t client, hb_mutation_t put,
                                hb_result_t result, void* cbarg);
VEKT_EXPORT void VdbDeleteCallback(int32_t err, hb_client_t client, hb_mutation_t del,
                                   hb_result_t result, void* cbarg);
VEKT_EXPORT void VdbZsiPutCallback(int32_t err, hb_client_t client, hb_mutation_t put,
                                   hb_result_t result, void* cbarg);

VEKT_EXPORT int32_t VdbGetCreate(struct iovec key, uint64_t* get);
VEKT_EXPORT int32_t VdbGetSetTableName(uint64_t get, struct iovec tableName);
VEKT_EXPORT int32_t VdbGetSetFilter(uint64_t get, struct iovec filter);
VEKT_EXPORT int32_t VdbGetAddColumn(uint64_t get, struct iovec family, struct iovec qual);
VEKT_EXPORT int32_t VdbGetSend(uint64_t client, uint64_t get, void* cbarg, DizVdbResultsWA* wa);
// An array of nkeys pointers to byte strings, not an array of the byte strings themselves.
VEKT_EXPORT int32_t VdbMultiGetCreate(struct iovec** keys, int32_t nkeys, uint64_t* multiget);
VEKT_EXPORT int32_t VdbMultiGetSetTableName(uint64_t multiget, struct iovec tableName);
// The calls with an index set up one get of the batch; the table name has no index and is given
// for the batch as a whole.
VEKT_EXPORT int32_t VdbMultiGetSetFilter(uint64_t multiget, uint32_t index, struct iovec filter);
VEKT_EXPORT int32_t VdbMultiGetAddColumn(uint64_t multiget, uint32_t index, struct iovec family,
                                         struct iovec qual);
VEKT_EXPORT int32_t VdbMultiGetSetMaxVersions(uint64_t multiget, uint32_t index,
                                              int32_t maxVersions);
VEKT_EXPORT int32_t VdbMultiGetSetTimeStamp(uint64_t multiget, uint32_t index, int64_t ts);
VEKT_EXPORT int32_t VdbMultiGetSetTimeRange(uint64_t multiget, uint32_t index, int64_t minTs,
                                            int64_t maxTs);
// One record and one cbarg serve the whole batch, however many keys it holds.
VEKT_EXPORT int32_t VdbMultiGetSend(uint64_t client, uint64_t multiget, void* cbarg,
                                    DizVdbResultsWA* wa);
// The client is given here, once: VdbScannerNext takes only the scanner.
VEKT_EXPORT int32_t VdbScannerCreate(uint64_t client, uint64_t* scannerHandle);
VEKT_EXPORT int32_t VdbScannerSetTable(uint64_t scan, struct iovec tableName);
VEKT_EXPORT int32_t VdbScannerAddFilter(uint64_t scanner, struct iovec filter);
VEKT_EXPORT int32_t VdbScannerAddColumn(uint64_t scanner, struct iovec family, struct iovec qual);
VEKT_EXPORT int32_t VdbScannerSetStartRowKey(uint64_t scanner, struct iovec rowKey);
VEKT_EXPORT int32_t VdbScannerSetEndRowKey(uint64_t scanner, struct iovec rowKey);
VEKT_EXPORT int32_t VdbScannerSetNextRowKey(uint64_t scanner, struct iovec rowKey);
// Takes cbarg and the record afresh each time, so successive calls on a scanner may use different
// ones.
VEKT_EXPORT int32_t VdbScannerNext(uint64_t scanner, void* cbarg, DizVdbResultsWA* res);
VEKT_EXPORT void VdbGetCallback(int32_t err, hb_client_t client, hb_get_t get, hb_result_t result,
                                void* cbarg);
// No count comes with results, unlike in HBaseScannerCallback, so it has to be learned from the
// multiget or through cbarg.
VEKT_EXPORT void VdbMultiGetCallback(int32_t err, hb_client_t client, hb_multiget_t multiget,
                                     hb_result_t* results, void* cbarg);
// The second argument is the scanner, where the other callbacks get the client, so the functions
// are not interchangeable as pointers.
VEKT_EXPORT void HBaseScannerCallback(int32_t err, hb_scanner_t scanner, hb_result_t* results,
                                      size_t num_results, void* extra);
}
