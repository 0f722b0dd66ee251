// Trace levels, trace modules and the level that each module is currently at.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "trace/module_list.h"

namespace vekt::fs {

namespace TraceLevel {
// In a request to set a level, `Total` stands for the module's default.
enum Value : uint8_t { Fatal, Err, Warn, Info, Debug, Total };
}  // namespace TraceLevel

inline constexpr const char* LevelInfo[TraceLevel::Total] = {"FATAL", "ERROR", "WARN", "INFO",
                                                             "DEBUG"};

namespace Module {
// In a request to set a level, `Total` stands for all modules.
enum Id : uint8_t {
#define VEKT_MODULE_ENUMERATOR(id, name, level, style) id,
  VEKT_TRACE_MODULES(VEKT_MODULE_ENUMERATOR)
#undef VEKT_MODULE_ENUMERATOR
      Total
};
static_assert(Total == 117);
}  // namespace Module

// What the id of a module's records means, and so how it is printed.
enum class RecordIdStyle : uint8_t {
  kThread,   // A kernel thread id.
  kNfsCall,  // An IPv4 address above a transaction id.
  kPeer,     // A port above an IPv4 address, if the top two bits are 01.
};

struct ModuleDescription {
  const char* name;
  uint8_t defaultLevel;
  RecordIdStyle idStyle;
};

extern const ModuleDescription ModuleInfo[Module::Total];

// The current levels. Declared hidden so that a call site reads its byte
// directly and not through the global offset table.
[[gnu::visibility("hidden")]] extern constinit std::atomic<uint8_t> g_traceLevel[Module::Total];

// Whether a record of `level` is wanted. An unknown module admits only FATAL.
[[gnu::always_inline]] inline bool TraceEnabled(uint8_t module, uint8_t level) {
  if (module >= Module::Total) return level == TraceLevel::Fatal;
  return level <= g_traceLevel[module].load(std::memory_order_relaxed);
}

// 0 for an unknown module.
int GetModuleLevel(int module);

// Takes effect at every thread's next trace call. Either argument may be its `Total`; an unknown
// module is ignored.
void SetModuleLevel(int module, uint8_t level);

// By name, in any case: a level, or TraceLevel::Total for "DEFAULT"; a module, or Module::Total
// for "all". Nothing for another name.
std::optional<uint8_t> LevelNamed(std::string_view name);
std::optional<uint8_t> ModuleNamed(std::string_view name);

}  // namespace vekt::fs
