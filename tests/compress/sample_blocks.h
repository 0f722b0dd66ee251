/*
 * Makes test data that packs well (SampleData) or not at all (Noise). Both draw from a seeded
 * generator, so equal arguments give equal bytes and a failure can be repeated.
 */
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace vekt::test {

using Bytes = std::vector<uint8_t>;

// Compressible data: words from a small vocabulary, with noise, runs and long repeats among them.
inline Bytes SampleData(uint32_t seed, size_t size = 8192) {
  std::mt19937 random(seed);
  std::vector<Bytes> words(20 + random() % 100);
  for (Bytes& word : words) {
    word.resize(2 + random() % 12);
    for (uint8_t& letter : word) letter = 'a' + random() % 26;
  }
  Bytes data;
  while (data.size() < size) {
    const uint32_t kind = random() % 200;
    if (kind < 4) {
      for (size_t n = random() % 80; n > 0; --n) data.push_back(random());
    } else if (kind == 4 && !data.empty()) {
      const size_t distance = 1 + random() % (random() % 2 ? data.size() : 1 + data.size() % 20);
      if (distance > data.size()) continue;
      // The source moves along as data grows, so a distance of 3 repeats the last three bytes over
      // and over.
      for (size_t n = random() % 400; n > 0; --n) data.push_back(data[data.size() - distance]);
    } else {
      const Bytes& word = words[random() % words.size()];
      data.insert(data.end(), word.begin(), word.end());
    }
  }
  data.resize(size);
  // Meant to drop spare capacity, so that the sanitizer can see a read past the end.
  data.shrink_to_fit();
  return data;
}

inline Bytes Noise(size_t size) {
  std::mt19937 random(size);
  Bytes data(size);
  for (uint8_t& byte : data) byte = random();
  return data;
}

}  // namespace vekt::test
