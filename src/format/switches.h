// Process-wide settings of the row formats, for the embedding program to change.
#pragma once

#include <atomic>
#include <cstdint>

#include "vekt/export.h"

namespace vekt::fs {

// Debugging traces on standard output.
VEKT_EXPORT extern std::atomic<bool> traceRowIndex;
VEKT_EXPORT extern std::atomic<bool> printJsonDocs;
VEKT_EXPORT extern std::atomic<bool> enableReducerTracesV2;

// Entries of a row index lie more than this many bytes apart.
VEKT_EXPORT extern std::atomic<uint32_t> kRowIndexInterval;
// Advice to callers: a smaller document is not worth a row index.
VEKT_EXPORT extern std::atomic<uint32_t> kMinRowSizeForRowIndex;
// Spills store the row-index header of each document.
VEKT_EXPORT extern std::atomic<bool> dbRowMetaInfoEnabled;

}  // namespace vekt::fs
