// The client id that a group member's id carries after its last colon.
#include <cstring>

#include "stream/consumer/listener.h"

namespace vekt::fs {

int ListenerImpl::ExtractClientIdFromListener(const char* listenerId, int length, char** clientId) {
  // A colon in the first place names no client.
  int colon = length - 1;
  while (colon > 0 && listenerId[colon] != ':') --colon;
  if (length > 0 && colon <= 0) {
    *clientId = nullptr;
    return -1;
  }
  const int start = length > 0 ? colon + 1 : 0;
  const int size = length > 0 ? length - start : 0;
  auto* out = new char[static_cast<size_t>(size) + 1];
  if (size > 0) std::memcpy(out, listenerId + start, static_cast<size_t>(size));
  out[size] = '\0';
  *clientId = out;
  return 0;
}

}  // namespace vekt::fs
