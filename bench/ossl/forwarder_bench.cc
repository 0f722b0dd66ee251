// A call through the loaded table against the same call bound by the linker.

#include <openssl/evp.h>

#include <cstdint>

#include "bench/support/compare.h"
#include "ossl/ossl.h"

namespace vekt::fs {
namespace {

// The smallest update worth making: one block of counter mode, on a context of the thread's own.
template <bool kForwarded>
void BM_EncryptUpdate16(benchmark::State& state) {
  const uint8_t key[32] = {};
  const uint8_t iv[16] = {};
  uint8_t block[16] = {};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  bool ok = EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr, key, iv) == 1 &&
            ossl::EVP_aes_256_ctr() != nullptr;  // Loads the table outside the loop.
  for (auto _ : state) {
    int written = 0;
    const int result = kForwarded
                           ? ossl::EVP_EncryptUpdate(context, block, &written, block, sizeof block)
                           : EVP_EncryptUpdate(context, block, &written, block, sizeof block);
    ok &= result == 1;
    benchmark::DoNotOptimize(block);
  }
  if (!ok) state.SkipWithError("a cipher call failed");
  state.SetBytesProcessed(state.iterations() * int64_t{sizeof block});
  EVP_CIPHER_CTX_free(context);
}

BENCHMARK(BM_EncryptUpdate16<true>)->Name("BM_ForwardedEncryptUpdate16")->Threads(1)->Threads(8);
BENCHMARK(BM_EncryptUpdate16<false>)->Name("BM_DirectEncryptUpdate16")->Threads(1)->Threads(8);

// One flag load and one indirect call are lost in the noise; a reference count shared by every
// call would not be, least of all on eight threads.
const bench::Comparison kOne("forwarded EVP_EncryptUpdate 16 B, threads 1",
                             "BM_ForwardedEncryptUpdate16/threads:1",
                             "BM_DirectEncryptUpdate16/threads:1", 0.8);
const bench::Comparison kEight("forwarded EVP_EncryptUpdate 16 B, threads 8",
                               "BM_ForwardedEncryptUpdate16/threads:8",
                               "BM_DirectEncryptUpdate16/threads:8", 0.8);

}  // namespace
}  // namespace vekt::fs
