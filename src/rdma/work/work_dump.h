// Traces of a work area and of the scatter-gather list of a send, at DEBUG, for the ONC paths.
#pragma once

struct ibv_sge;

namespace vekt::fs {

struct RdmaWA;

// The work area's state and sizes, then its iovecs and its data iovecs.
void PrintRdmaWA(const RdmaWA* wa);
// The `n` entries of `sg`.
void DumpSgList(const ibv_sge* sg, int n);

}  // namespace vekt::fs
