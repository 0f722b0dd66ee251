/*
 * Turns key file data into text and back: encoding seals the bytes with PayloadCipher and then
 * applies base 64, and decoding undoes the two in reverse order. Both directions fetch the file
 * key anew from the environment or the built-in default, so a file opens only under the key in
 * force when it was written. The string forms size their buffers and call the pointer forms.
 */
#include "security/key_file_codec.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "security/crypto/base64.h"
#include "security/payload_cipher.h"
#include "security/security_log.h"

namespace vekt::fs {
namespace {

using FileKey = std::array<uint8_t, kCipherKeySize>;
// GetFileKey copies the default into a FileKey without a bound, so the sizes must agree.
static_assert(KeyFileCodec::kDefaultFileKey.size() == kCipherKeySize);

int GetFileKey(FileKey& key) {
  // secure_getenv also returns null in a process with raised privileges, which then uses the
  // default key.
  const char* digits = secure_getenv("VEKT_SECURITY_FILE_KEY");
  if (digits == nullptr) {
    std::ranges::copy(KeyFileCodec::kDefaultFileKey, key.begin());
    return 0;
  }
  // Checking the length first keeps the loop inside the string.
  bool valid = std::strlen(digits) == 2 * key.size();
  for (size_t i = 0; valid && i < key.size(); ++i, digits += 2) {
    // Both characters must be consumed: "4g" stops after one digit and is refused. On failure
    // `key` may be partly overwritten.
    valid = std::from_chars(digits, digits + 2, key[i], 16).ptr == digits + 2;
  }
  if (valid) return 0;
  VEKT_SECURITY_LOG(0, "VEKT_SECURITY_FILE_KEY must be 64 hexadecimal digits\n");
  return EINVAL;
}

}  // namespace

int KeyFileCodec::GetEncodedLengthForKeyFileData(int dataLen) {
  if (dataLen <= 0) return 0;
  // Rounds the sealed size up to whole groups, so 100 sealed bytes take 136 characters. The 64-bit
  // sum cannot overflow, and the result is capped to fit an int.
  return static_cast<int>(
      std::min<int64_t>((int64_t{dataLen} + kGcmOverhead + 2) / 3 * 4, INT_MAX));
}

int KeyFileCodec::GetDecodedLengthForKeyFileData(const char* data, int encodedDataLen) {
  return PayloadCipher::GetDecryptedSize(getDecodedLength(data, encodedDataLen));
}

int KeyFileCodec::EncodeDataForWritingToKeyFile(const uint8_t* serializedProtobuf, int len,
                                                char* outBuf, int outBufLen, int* encodedLength) {
  if (outBufLen < GetEncodedLengthForKeyFileData(len)) return ENOSPC;
  if (len < 0 || len > PayloadCipher::kMaxPlaintextSize) return E2BIG;
  FileKey key;
  if (int err = GetFileKey(key)) return err;
  std::vector<uint8_t> payload(static_cast<size_t>(len) + kGcmOverhead);
  int sealed = 0;
  if (int err = PayloadCipher::Encrypt(key.data(), kCipherKeySize, serializedProtobuf, len,
                                       payload.data(), len + kGcmOverhead, &sealed)) {
    return err;
  }
  auto length = static_cast<uint32_t>(outBufLen);
  if (int err = encodeBase64(payload.data(), static_cast<uint32_t>(sealed), outBuf, &length))
    return err;
  *encodedLength = static_cast<int>(length);
  return 0;
}

int KeyFileCodec::DecodeDataFromKeyFile(const char* encodedData, int len, uint8_t* outBuf,
                                        int outBufLen, int* decodedLength) {
  // Has to come before the size check, which reads the last characters of the text.
  if (len < 0 || (len > 0 && encodedData == nullptr)) return EINVAL;
  if (outBufLen < GetDecodedLengthForKeyFileData(encodedData, len)) return ENOSPC;
  auto length = static_cast<uint32_t>(len);
  // Base 64 shrinks on decoding, so a buffer as long as the text is always enough. `length` goes
  // in as that capacity and comes back as the decoded size.
  std::vector<uint8_t> payload(length);
  if (int err = decodeBase64(encodedData, length, payload.data(), &length)) return err;
  FileKey key;
  if (int err = GetFileKey(key)) return err;
  return PayloadCipher::Decrypt(key.data(), kCipherKeySize, payload.data(),
                                static_cast<int>(length), outBuf, outBufLen, decodedLength);
}

int KeyFileCodec::EncodeDataForWritingToKeyFile(std::string_view data, std::string* word) {
  if (data.size() > PayloadCipher::kMaxPlaintextSize) return E2BIG;
  const int size = static_cast<int>(data.size());
  int length = GetEncodedLengthForKeyFileData(size);
  // The word is not trimmed afterwards, so this length has to match what the encoder writes. Empty
  // data gives an empty word, with nothing sealed.
  word->resize(static_cast<size_t>(length));
  if (data.empty()) return 0;
  return EncodeDataForWritingToKeyFile(reinterpret_cast<const uint8_t*>(data.data()), size,
                                       word->data(), length, &length);
}

int KeyFileCodec::DecodeDataFromKeyFile(std::string_view word, std::string* data) {
  if (word.size() > INT_MAX) return E2BIG;
  const int size = static_cast<int>(word.size());
  // The text's own length is ample room for the plaintext, and the final resize cuts it down.
  data->resize(word.size());
  int length = 0;
  const int err = DecodeDataFromKeyFile(word.data(), size, reinterpret_cast<uint8_t*>(data->data()),
                                        size, &length);
  // Emptied on error, so the caller never sees partly decrypted bytes.
  data->resize(err == 0 ? static_cast<size_t>(length) : 0);
  return err;
}

}  // namespace vekt::fs
