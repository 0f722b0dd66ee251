#include "trace/modules.h"

namespace vekt::fs {

#define VEKT_MODULE_ROW(id, name, level, style) {name, TraceLevel::level, RecordIdStyle::style},
const ModuleDescription ModuleInfo[Module::Total] = {VEKT_TRACE_MODULES(VEKT_MODULE_ROW)};

#define VEKT_MODULE_LEVEL(id, name, level, style) TraceLevel::level,
constinit std::atomic<uint8_t> g_traceLevel[Module::Total] = {
    VEKT_TRACE_MODULES(VEKT_MODULE_LEVEL)};

int GetModuleLevel(int module) {
  return module >= 0 && module < Module::Total ? g_traceLevel[module].load() : 0;
}

void SetModuleLevel(int module, uint8_t level) {
  for (int id = 0; id < Module::Total; ++id) {
    if (module != id && module != Module::Total) continue;
    g_traceLevel[id] = level == TraceLevel::Total ? ModuleInfo[id].defaultLevel : level;
  }
}

}  // namespace vekt::fs
