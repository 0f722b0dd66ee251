// The three threads of a dispatch instance that serve its RDMA queues: the runner (CpuQ_Rdma:
// completions, endpoint work, dumps), the listener (CpuQ_RdmaLstn: connection-manager events) and
// the one that destroys connection-manager ids (CpuQ_RdmaFreen).
//
// The first server of an instance starts them, each once; they serve their queue until the last
// server of the instance is destroyed, which stops and joins them. Their ids are in
// g_RdmaRunnerThreadId, g_RdmaListenerThreadId and g_RdmaFreeResourcesThreadId. Like those tables,
// these calls are unguarded: servers of one instance are built and destroyed one at a time.
#pragma once

namespace vekt::fs {

enum class RdmaThread { Runner, Listener, FreeResources };

// Starts the instance's thread unless it runs, and names it "Rdma%hd", "RdmaLstn%hd" or
// "RdmaFreen%hd" after the instance. False when it could not be made; its id is then left 0, so
// that a later server of the instance tries again.
bool StartRdmaThread(int iid, RdmaThread which);

// Stops and joins the instance's threads that run. Nothing may be queued on their queues any more.
void StopRdmaThreads(int iid);

}  // namespace vekt::fs
