/*
 * Holds the global security log level, which starts at 0.
 */
#include "security/security_log.h"

std::atomic<int> security_logLevel{0};
