#include "base/random.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>

namespace vekt::fs {
namespace {

constinit thread_local uint64_t t_state = 0;
constinit thread_local bool t_seeded = false;

// Forked workers must not all repeat their parent's choices. Registered at load, so that no thread
// is inside a first use of it when a fork comes.
[[maybe_unused]] const int g_reseedInChild =
    pthread_atfork(nullptr, nullptr, [] { t_seeded = false; });

uint64_t FreshSeed() {
  uint64_t seed;
  if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) == sizeof(seed)) return seed;
  const auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return static_cast<uint64_t>(now) ^ static_cast<uint64_t>(gettid()) << 40;
}

}  // namespace

void SeedThreadRandom(uint64_t seed) {
  t_state = seed;
  t_seeded = true;
}

// SplitMix64.
uint64_t RandomU64() {
  if (!t_seeded) [[unlikely]]
    SeedThreadRandom(FreshSeed());
  uint64_t z = t_state += 0x9e3779b97f4a7c15;
  z = (z ^ z >> 30) * 0xbf58476d1ce4e5b9;
  z = (z ^ z >> 27) * 0x94d049bb133111eb;
  return z ^ z >> 31;
}

}  // namespace vekt::fs
