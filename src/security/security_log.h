#pragma once

#include <atomic>
#include <cstdio>

#include "vekt/export.h"

// 0 writes errors, 1 adds information, 2 adds debugging lines. From VEKT_SECURITY_LOGLEVEL.
VEKT_EXPORT extern std::atomic<int> security_logLevel;

// Writes to standard error when the level is at least `level`. Never pass a key or a ticket.
#define VEKT_SECURITY_LOG(level, ...)                                   \
  do {                                                                  \
    if (security_logLevel.load(std::memory_order_relaxed) >= (level)) { \
      std::fprintf(stderr, __VA_ARGS__);                                \
    }                                                                   \
  } while (false)
