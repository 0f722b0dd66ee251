// Sealing and opening payloads, against OpenSSL called directly with a reused context.

#include <openssl/evp.h>

#include <deque>
#include <string>
#include <vector>

#include "bench/support/compare.h"
#include "proto/security.pb.h"
#include "security/key_material.h"
#include "security/payload_cipher.h"

namespace vekt::fs {
namespace {

constexpr int kPageSize = 8192;

// A plaintext and its payload, each as a list of pages.
struct Message {
  // The length must be above zero, as the last page is extended below. The sealed side is longer
  // by kGcmOverhead, which has to hold the IV and the tag.
  explicit Message(int length) : size(length), plain(length), sealed(length + kGcmOverhead) {
    KeyMaterial::GenerateRandomKey(&key);
    // 200 bytes make one page of 200, and 131072 bytes make 16 pages of 8192.
    for (int at = 0; at < size; at += kPageSize) {
      plainPages.push_back({&plain[at], size_t(std::min(kPageSize, size - at))});
      sealedPages.push_back({&sealed[at], plainPages.back().iov_len});
    }
    // Sealed pages start at the same offsets as the plain ones, so the last takes the overhead as
    // well and the list covers the whole payload.
    sealedPages.back().iov_len += kGcmOverhead;
  }

  bool Encrypt() {
    return PayloadCipher::Encrypt(&key, plainPages.data(), plainPages.size(), sealedPages.data(),
                                  sealedPages.size(), nullptr) == 0;
  }
  bool Decrypt() {
    return PayloadCipher::Decrypt(&key, sealedPages.data(), sealedPages.size(), plainPages.data(),
                                  plainPages.size(), nullptr) == 0;
  }

  // The baseline gets the whole message in one piece.
  bool Direct(EVP_CIPHER_CTX* context, bool encrypt) {
    uint8_t* body = &sealed[kCipherIvSize];
    int n = 0;
    // The order of the chain matters. A null cipher keeps the algorithm set in Run and changes
    // only key, IV and direction. When opening, the tag must be set before the final call, which
    // checks it; when sealing, it can be read only after that call. In GCM the final call writes
    // no data, so passing it `body` overwrites nothing.
    return EVP_CipherInit_ex(context, nullptr, nullptr,
                             reinterpret_cast<const uint8_t*>(key.key().data()), sealed.data(),
                             encrypt) == 1 &&
           EVP_CipherUpdate(context, encrypt ? body : plain.data(), &n,
                            encrypt ? plain.data() : body, size) == 1 &&
           (encrypt ||
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, body + size) == 1) &&
           EVP_CipherFinal_ex(context, body, &n) == 1 &&
           (!encrypt ||
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, body + size) == 1);
  }

  int size;
  Key key;
  std::vector<uint8_t> plain, sealed;
  std::vector<iovec> plainPages, sealedPages;
};

void Run(benchmark::State& state, int size, bool encrypt, bool direct) {
  // Each benchmark thread runs this function with its own message and context, so the runs on 8
  // threads share neither.
  Message message(size);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The IV length can be set only once the cipher is chosen, and has to be in place before Direct
  // hands over an IV.
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kCipherIvSize, nullptr);
  // Sealing once gives the opening runs a valid payload, which Direct must be able to read too.
  bool ok = message.Encrypt();
  for (auto _ : state) {
    // Failures are gathered and reported after the loop, so a bad call is not passed off as a fast
    // one.
    ok &= direct    ? message.Direct(context, encrypt)
          : encrypt ? message.Encrypt()
                    : message.Decrypt();
  }
  if (!ok) state.SkipWithError("a cipher call failed");
  state.SetBytesProcessed(state.iterations() * size);
  EVP_CIPHER_CTX_free(context);
}

struct Case {
  // Members are initialised in the order of their declaration, so the strings must stay ahead of
  // the comparison that takes pointers into them. Only sizes from one page up get a target.
  Case(bool encrypt, int size, int threads)
      : title((encrypt ? "Encrypt " : "Decrypt ") + std::to_string(size) + " B vs EVP, threads " +
              std::to_string(threads)),
        ours(Register(encrypt, size, threads, /*direct=*/false)),
        baseline(Register(encrypt, size, threads, /*direct=*/true)),
        comparison(title.c_str(), ours.c_str(), baseline.c_str(), size >= kPageSize ? 0.8 : 0) {}

  static std::string Register(bool encrypt, int size, int threads, bool direct) {
    const std::string name = std::string(direct ? "BM_Evp" : "BM_") +
                             (encrypt ? "Encrypt/" : "Decrypt/") + std::to_string(size);
    benchmark::RegisterBenchmark(name.c_str(), Run, size, encrypt, direct)->Threads(threads);
    // The library adds the thread count to the name, as in "BM_EvpDecrypt/8192/threads:8", and the
    // comparison needs that full form.
    return name + "/threads:" + std::to_string(threads);
  }

  std::string title, ours, baseline;
  bench::Comparison comparison;
};

// Makes 2 * 3 * 2 = 12 cases, so 24 benchmarks, before main runs. A deque never moves its elements
// as it grows, which keeps the string pointers in each comparison valid.
const std::deque<Case> kCases = [] {
  std::deque<Case> cases;
  for (bool encrypt : {true, false}) {
    for (int size : {200, kPageSize, 16 * kPageSize}) {
      for (int threads : {1, 8}) cases.emplace_back(encrypt, size, threads);
    }
  }
  return cases;
}();

}  // namespace
}  // namespace vekt::fs
