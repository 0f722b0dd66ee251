/*
 * Expands the module list twice, into fixed descriptions and into current levels, so that both are
 * indexed by Module::Id. SetModuleLevel changes the levels one atomic byte at a time, and trace
 * calls read them without a lock.
 */
#include "trace/modules.h"

#include "base/strings.h"

namespace vekt::fs {

#define VEKT_MODULE_ROW(id, name, level, style) {name, TraceLevel::level, RecordIdStyle::style},
const ModuleDescription ModuleInfo[Module::Total] = {VEKT_TRACE_MODULES(VEKT_MODULE_ROW)};

#define VEKT_MODULE_LEVEL(id, name, level, style) TraceLevel::level,
// Initialized at compile time, so trace calls made by static constructors already see the
// defaults.
constinit std::atomic<uint8_t> g_traceLevel[Module::Total] = {
    VEKT_TRACE_MODULES(VEKT_MODULE_LEVEL)};

int GetModuleLevel(int module) {
  return module >= 0 && module < Module::Total ? g_traceLevel[module].load() : 0;
}

void SetModuleLevel(int module, uint8_t level) {
  for (int id = 0; id < Module::Total; ++id) {
    // An unknown module, negative ones included, matches no id and changes nothing.
    if (module != id && module != Module::Total) continue;
    g_traceLevel[id] = level == TraceLevel::Total ? ModuleInfo[id].defaultLevel : level;
  }
}

std::optional<uint8_t> LevelNamed(std::string_view name) {
  // Not a name in LevelInfo, so it is tested first; SetModuleLevel turns Total back into each
  // module's own default.
  if (EqualsIgnoreCase(name, "DEFAULT")) return TraceLevel::Total;
  for (uint8_t level = 0; level < TraceLevel::Total; ++level) {
    if (EqualsIgnoreCase(name, LevelInfo[level])) return level;
  }
  return std::nullopt;
}

std::optional<uint8_t> ModuleNamed(std::string_view name) {
  if (EqualsIgnoreCase(name, "all")) return Module::Total;
  for (uint8_t module = 0; module < Module::Total; ++module) {
    if (EqualsIgnoreCase(name, ModuleInfo[module].name)) return module;
  }
  return std::nullopt;
}

}  // namespace vekt::fs
