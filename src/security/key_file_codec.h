#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vekt/export.h"

namespace vekt::fs {

// The words of key files and ticket files: data sealed under the file key, then base64. The file
// key is the 64 hexadecimal digits in VEKT_SECURITY_FILE_KEY, or else the bytes of
// `kDefaultFileKey`; writer and reader must agree. The default is no secret, so with it only a
// file's permissions protect the file. Any thread may call.
class VEKT_EXPORT KeyFileCodec {
 public:
  static constexpr std::string_view kDefaultFileKey = "vekt.key-and-ticket-file.key.v1.";

  static int GetEncodedLengthForKeyFileData(int dataLen);
  static int GetDecodedLengthForKeyFileData(const char* data, int encodedDataLen);

  // ENOSPC for too small an output, EINVAL for a malformed file key, else the errors of
  // `PayloadCipher` and of base64. No NUL is written. `decodedLength` may be null.
  [[nodiscard]] static int EncodeDataForWritingToKeyFile(const uint8_t* serializedProtobuf, int len,
                                                         char* outBuf, int outBufLen,
                                                         int* encodedLength);
  [[nodiscard]] static int DecodeDataFromKeyFile(const char* encodedData, int len, uint8_t* outBuf,
                                                 int outBufLen, int* decodedLength);

  // The same, into a string of the right size.
  [[nodiscard]] static int EncodeDataForWritingToKeyFile(std::string_view data, std::string* word);
  [[nodiscard]] static int DecodeDataFromKeyFile(std::string_view word, std::string* data);
};

}  // namespace vekt::fs
