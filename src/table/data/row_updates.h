// The single-row updates that the table service makes in one step, so that no writer comes between
// the read and the write: check-and-put, increment and append.
//
// Blocking; any thread but an RPC or dispatch thread. The caller fills the request but for its
// tablet and credentials, which are the calling thread's. The result is 0; ERANGE or ESTALE
// straight from the reply, after one try, for the caller to look the tablet up again; another
// positive errno from the server or the reply policy; or negative when no server could be bound
// and nothing was sent. An update whose try may have reached the server and got no answer is not
// sent again, since the server cannot tell a repeat from a new one: the call fails with the try's
// error, and the change may have been made.
#pragma once

#include "cluster/fid.h"

namespace vekt::fs {

class AppendRequest;
class AppendResponse;
class CheckAndPutRequest;
class CheckAndPutResponse;
class ClientCore;
class IncrementRequest;
class IncrementResponse;
struct TableRef;

// Whether the check held and the put was made is the reply's `executedput`.
[[nodiscard]] int DBCheckAndPutRPC(ClientCore& core, const TableRef& table, Fid tablet,
                                   CheckAndPutRequest* request, CheckAndPutResponse* reply);
[[nodiscard]] int DBIncrementRPC(ClientCore& core, const TableRef& table, Fid tablet,
                                 IncrementRequest* request, IncrementResponse* reply);
[[nodiscard]] int DBAppendRPC(ClientCore& core, const TableRef& table, Fid tablet,
                              AppendRequest* request, AppendResponse* reply);

}  // namespace vekt::fs
