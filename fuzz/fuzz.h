// What the fuzz targets share. Each target is one libFuzzer program: LLVMFuzzerTestOneInput hands
// the input to a real reader and checks what can be checked cheaply.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

// Ends the run with a report when an invariant of the reader fails. Sanitizers catch the rest.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      abort();                                                                      \
    }                                                                               \
  } while (0)
