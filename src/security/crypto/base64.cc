#include "security/crypto/base64.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "ossl/ossl.h"
#include "security/crypto/crypto_error.h"

namespace vekt::fs {

int encodeBase64(const uint8_t* inBuf, uint32_t inBufLen, char* outBuf, uint32_t* outBufLen) {
  const uint64_t length = (uint64_t{inBufLen} + 2) / 3 * 4;
  if (*outBufLen < length || length >= INT_MAX) {
    return handleErrorsCrypto("outBuf too small for encoding base 64", EINVAL);
  }
  *outBufLen = 0;
  if (inBufLen == 0) return 0;
  std::vector<uint8_t> text(length + 1);  // The encoder adds a NUL.
  const int written = ossl::EVP_EncodeBlock(text.data(), inBuf, static_cast<int>(inBufLen));
  if (written <= 0) return handleErrorsCrypto("Failed to encodeBase64", EIO);
  std::copy_n(text.data(), written, outBuf);
  *outBufLen = static_cast<uint32_t>(written);
  return 0;
}

int getDecodedLength(const char* data, int encodedDataLen) {
  const int length = encodedDataLen / 4 * 3;
  if (encodedDataLen < 1 || data[encodedDataLen - 1] != '=') return length;
  return length - (encodedDataLen >= 2 && data[encodedDataLen - 2] == '=' ? 2 : 1);
}

int decodeBase64(const char* inBuf, uint32_t inBufLen, uint8_t* outBuf, uint32_t* outBufLen) {
  constexpr const char* kTooSmall = "outBuf too small for decoding base 64";
  const int textLength = static_cast<int>(inBufLen);
  if (textLength < 0 || int64_t{*outBufLen} < getDecodedLength(inBuf, textLength)) {
    return handleErrorsCrypto(kTooSmall, EINVAL);
  }
  const std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> context(
      ossl::EVP_ENCODE_CTX_new(), ossl::EVP_ENCODE_CTX_free);
  if (context == nullptr) return handleErrorsCrypto("Cannot create SSL context", EIO);

  // The decoder writes three bytes for every group, the padded one included.
  std::vector<uint8_t> bytes(inBufLen / 4 * 3 + 3);
  int head = 0;
  int tail = 0;
  ossl::EVP_DecodeInit(context.get());
  if (ossl::EVP_DecodeUpdate(context.get(), bytes.data(), &head,
                             reinterpret_cast<const uint8_t*>(inBuf), textLength) < 0) {
    return handleErrorsCrypto(
        "Failed to decodeBase64 update: illegal base 64 char encountered or \"=\" in middle of "
        "data",
        EIO);
  }
  if (ossl::EVP_DecodeFinal(context.get(), bytes.data() + head, &tail) < 0) {
    return handleErrorsCrypto(
        "Failed to decodeBase64 final: bad decoding or input data not multiple of 4", EIO);
  }
  const auto length = static_cast<uint32_t>(head + tail);
  if (length > *outBufLen) return handleErrorsCrypto(kTooSmall, EINVAL);
  std::copy_n(bytes.data(), length, outBuf);
  *outBufLen = length;
  return 0;
}

}  // namespace vekt::fs
