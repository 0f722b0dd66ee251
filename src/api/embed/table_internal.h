// The table calls of a server that works with the file client directly: tables opened by path or
// by fid into an open-table handle (an InodePlus, ended by CloseInode), their families and
// attributes, and rows that the server encoded already, put through the client's put buffers
// with a callback per row. They run on the caller's thread; the handle passed must be one that
// an open returned and no CloseInode has taken.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "base/callback.h"
#include "vekt/export.h"

namespace vekt::fs {

class ColumnFamilyScanResponse;
class CompressedRow;
class FidMsg;
class GetTableSchemaResponse;
class InodePlus;
class VekClient;
struct Stats;

// One row of a batch: its header in the put format, its bytes (the first entry opens with the
// row key) and its callback.
struct MultiPutOne {
  CompressedRow* crow;
  iovec* iov;
  int niov;
  CallbackFunc* cb;
  void* cbarg;
};

// The handle, or null; the code (0 or a positive errno) through `perr` when given. A path that
// crosses into other clusters through links is followed there: ELOOP after too many, EHOSTUNREACH
// for one that cannot be connected.
VEKT_EXPORT InodePlus* OpenTable(VekClient* vekClient, const char* name, int* perr);
VEKT_EXPORT InodePlus* OpenTableWithFid(VekClient* vekClient, FidMsg* fid, int* perr);
// Releases the table (its buffered puts flushed first with `flush`) and frees the handle.
VEKT_EXPORT void CloseInode(VekClient* vekClient, InodePlus* inode, bool flush);

VEKT_EXPORT int ListColumnFamily(VekClient* vekClient, InodePlus* inodep,
                                 ColumnFamilyScanResponse* scanResp);
VEKT_EXPORT int GetTableAttr(VekClient* vekClient, InodePlus* inodep,
                             GetTableSchemaResponse* schemaResp);
// Valid while the handle is open.
VEKT_EXPORT FidMsg* GetPrimaryFid(InodePlus* inodep);
VEKT_EXPORT bool IsRunnel(InodePlus* inodep);
// 0 for a family that the table does not have.
VEKT_EXPORT int GetFamilyId(VekClient* vekClient, InodePlus* inodep, const char* cfName);

// 0 once the row is in a put buffer, which calls `cb` later; otherwise the error, and `cb` is not
// called. EINVAL for a row whose first byte string does not hold its key. `crow`, `iov` and the
// bytes stay the caller's and must outlive the callback.
VEKT_EXPORT int PutRow(VekClient* vekClient, InodePlus* inodep, uint64_t streamId,
                       CompressedRow* crow, iovec* iov, int niov, bool fakePut, CallbackFunc* cb,
                       void* cbarg);
// The rows in order, under the table's flush-wait lock: 0 once all are buffered; otherwise the
// first error, which every row from the failed one on hears through its callback at once. EINVAL,
// and no row put, for rows without a list.
VEKT_EXPORT int PutMultiRows(VekClient* vekClient, InodePlus* inodep, uint64_t streamId,
                             MultiPutOne* putList, int listSz, bool fakePut, bool canWaitForFlush);
// Sends the table's buffered rows of `streamId` and waits for them, and for those of the stream
// already on their way; rows of other streams stay buffered. 0 or the first of their errors.
VEKT_EXPORT int Flush(VekClient* vekClient, InodePlus* inodep, uint64_t streamId);

// The process's statistics record, where its calls and rows are counted (in the segment that
// monitoring tools attach, once start-up has made one). Never null.
VEKT_EXPORT Stats* GetClientStats();

}  // namespace vekt::fs
