// Writing rows: a put batch of one tablet, and the conditional updates of update-and-get. Their
// row data travels as the request's data, sealed once per call when the client and the table want
// it on the wire encrypted.
//
// Blocking; any thread but an RPC or dispatch thread. The messages and the rows belong to the
// caller and must not change during the call.
#pragma once

#include <sys/uio.h>

#include <span>

#include "cluster/fid.h"

namespace vekt::fs {

class ClientCore;
class PutRequest;
class PutResponse;
struct TableRef;
class UpdateAndGetRequest;
class UpdateAndGetResponse;

// Sends the batch, whose rows, credentials, schema version and flags the caller has set, to the
// master of `tablet`: to the object-store index service when any row carries index information.
// Rows that fail are reported in the reply's row statuses, not by the result. The result is 0, a
// positive errno from the server or the reply policy, the sealing's error with nothing sent, or
// negative when no server could be bound and nothing was sent.
[[nodiscard]] int DBPutRPC(ClientCore& core, const TableRef& table, Fid tablet, PutRequest* request,
                           PutResponse* reply, std::span<const iovec> rows);

// The same for update-and-get, of a wide-column table or of a document table. The credentials are
// the calling thread's, whatever the request held. ERANGE and ESTALE pass through the reply policy;
// ENOSYS: the server does not offer the procedure.
[[nodiscard]] int DBUpdateAndGetRPC(ClientCore& core, const TableRef& table, Fid tablet,
                                    UpdateAndGetRequest* request, UpdateAndGetResponse* reply,
                                    std::span<const iovec> rows);
[[nodiscard]] int DBJsonUpdateAndGetRPC(ClientCore& core, const TableRef& table, Fid tablet,
                                        UpdateAndGetRequest* request, UpdateAndGetResponse* reply,
                                        std::span<const iovec> rows);

}  // namespace vekt::fs
