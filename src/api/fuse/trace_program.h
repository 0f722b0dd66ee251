// Program 777, through which a tool changes the tracing of this process while it runs.
#pragma once

namespace vekt::fs {

// Serves the program on the process's first RPC server, once however often it is called. Does
// nothing in a process that serves no calls.
void ExportTraceProgram();

}  // namespace vekt::fs
