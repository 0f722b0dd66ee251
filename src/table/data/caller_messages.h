// Runs a table call on messages that its caller owns: the caller's request is sent as it stands,
// bar what the operation fills in, and the caller finds the last try's reply in its own message,
// whatever the outcome. Nothing is copied: the messages are swapped into the call and back.
#pragma once

#include <utility>

#include "cluster/call/call.h"
#include "cluster/call/call_loop.h"
#include "cluster/call/fsrv_comms.h"
#include "table/call/table_call.h"

namespace vekt::fs {

// The caller's reply lends its storage to the call's, emptied: a reply of many rows then parses
// into the rows that the caller's last one made, rather than allocating them anew. What the
// caller's reply held is dropped, as it was before.
template <typename Reply>
void LendReply(Reply& into, Reply* reply) {
  into.Swap(reply);
  into.Clear();
}

// Blocks, as RunTableCall does. `setUp(call)` runs once the messages are in the call and before
// anything is filled in, for an operation that points into its own call.
template <typename Op, typename SetUp>
[[nodiscard]] int RunOnCallerMessages(CallLoop& calls, TypedCall<Op>& call,
                                      typename Op::Request* request, typename Op::Reply* reply,
                                      SetUp setUp) {
  call.request.Swap(request);
  LendReply(call.reply, reply);
  setUp(call);
  int result = calls.Prepare(call);
  if (result == 0) {
    const CallResult sent = calls.Send(call);
    result = TableCallResult(sent, call.Finish(sent));
  }
  call.request.Swap(request);
  call.reply.Swap(reply);
  return result;
}

// The same on a work queue, never blocking it. Everything must outlive the step.
template <typename Op, typename SetUp>
Async RunOnCallerMessagesAsync(ClientCore& core, TypedCall<Op>& call, typename Op::Request* request,
                               typename Op::Reply* reply, SetUp setUp) {
  call.request.Swap(request);
  LendReply(call.reply, reply);
  setUp(call);
  int result = co_await FsrvComms::Prepare(core, call);
  if (result == 0) {
    CallResult sent;
    sent.err = co_await FsrvComms::SendRequestToFsrv(core, call, &sent);
    result = TableCallResult(sent, call.Finish(sent));
  }
  call.request.Swap(request);
  call.reply.Swap(reply);
  co_return result;
}

}  // namespace vekt::fs
