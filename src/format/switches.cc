/*
 * Starts the row-format switches with traces off, row metadata on and both size settings at 65536.
 */
#include "format/switches.h"

namespace vekt::fs {

std::atomic<bool> traceRowIndex = false;
std::atomic<bool> printJsonDocs = false;
std::atomic<bool> enableReducerTracesV2 = false;
std::atomic<uint32_t> kRowIndexInterval = 65536;
std::atomic<uint32_t> kMinRowSizeForRowIndex = 65536;
std::atomic<bool> dbRowMetaInfoEnabled = true;

}  // namespace vekt::fs
