#pragma once

// The key store's log: one line per entry appended to $VEKT_HOME/logs/vekthsm.log. Any thread may
// write. Never pass a PIN, a key or a pass phrase.

#include <atomic>
#include <string>

#include "hsm/pkcs11.h"
#include "vekt/export.h"

namespace vekt::fs {

inline constexpr int HSM_LOG_ERROR = 3;
inline constexpr int HSM_LOG_WARNING = 4;
inline constexpr int HSM_LOG_INFO = 6;
inline constexpr int HSM_LOG_DEBUG = 7;

// "ERROR", "WARNING", "INFO", "DEBUG", else "UNKNOWN LOG LEVEL".
VEKT_EXPORT std::string getLogLevelString(int loglevel);

// The CKR_ name of a return code, or "UNKNOWN_PKCS11_ERROR". Never freed.
VEKT_EXPORT const char* get_p11_error_string(CK_ULONG p11_error_code);

// The path of the log file, worked out afresh for each entry.
std::string HsmLogPath();

}  // namespace vekt::fs

// Entries above this level are dropped before anything is formatted. Initially INFO.
extern "C" VEKT_EXPORT std::atomic<int> vektHSMLogLevel;

extern "C" {
[[gnu::format(printf, 7, 8)]] VEKT_EXPORT void vektHSMLog(bool printInfo, bool newLine,
                                                          int loglevel, const char* functionName,
                                                          const char* fileName, int lineNo,
                                                          const char* format, ...);
// Takes the words ERROR, WARNING, INFO and DEBUG; false and an entry for any other text.
VEKT_EXPORT bool setLogLevel(const std::string& loglevel);
}

// One entry from the calling function, with its source file and line.
#define HSM_LOG(level, ...)                                                              \
  vektHSMLog(true, true, ::vekt::fs::HSM_LOG_##level, __func__, __FILE_NAME__, __LINE__, \
             __VA_ARGS__)
