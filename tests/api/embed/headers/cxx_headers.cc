// The public embedding header, compiled as a C++11 program would.
#include "vekt/embed.h"

int embed_api_cxx_headers_use();
int embed_api_cxx_headers_use() {
  DizFileClientCalls* files = &dizFileClientCalls;
  DizShmemCalls* pages = &dizSharedMemoryCalls;
  DizCreds creds = {0, -1, {0}};
  return (files != nullptr) + (pages != nullptr) + creds.numGroups;
}
