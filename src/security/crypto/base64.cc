/*
 * Converts bytes to and from base 64 along two separate paths. All encoding ends in one
 * base64_encode, which the buffer, PEM and MIME forms wrap. Decoding differs by caller:
 * decodeBase64 hands the standard alphabet to OpenSSL and checks capacities, while base64_decode
 * walks groups of four itself and accepts both alphabets. Nothing is shared between calls except
 * constant tables.
 */
#include "security/crypto/base64.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "ossl/ossl.h"
#include "security/crypto/crypto_error.h"

namespace vekt::fs {
namespace {

constexpr const char* kBase64Chars[2] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"};
constexpr char kPad[2] = {'=', '.'};

// -1 for a character of neither alphabet.
int pos_of_char(unsigned char chr) {
  if (chr >= 'A' && chr <= 'Z') return chr - 'A';
  if (chr >= 'a' && chr <= 'z') return chr - 'a' + 26;
  if (chr >= '0' && chr <= '9') return chr - '0' + 52;
  // Both alphabets map to the same values, so a decoder needs no flag to tell them apart.
  if (chr == '+' || chr == '-') return 62;
  if (chr == '/' || chr == '_') return 63;
  return -1;
}

bool IsPad(char chr) { return chr == '=' || chr == '.'; }

std::string insert_linebreaks(const std::string& str, size_t distance) {
  std::string out;
  out.reserve(str.size() + str.size() / distance);
  // Breaks go between pieces and never after the last: 130 characters at distance 64 give pieces
  // of 64, 64 and 2, and 128 give a single break. A distance of zero would never advance.
  for (size_t at = 0; at < str.size(); at += distance) {
    if (at > 0) out.push_back('\n');
    out.append(str, at, distance);
  }
  return out;
}

}  // namespace

int encodeBase64(const uint8_t* inBuf, uint32_t inBufLen, char* outBuf, uint32_t* outBufLen) {
  // Every started group of three bytes takes four characters, so 4 bytes need 8. The sum is done
  // in 64 bits because adding 2 to a length near the top of uint32_t would wrap.
  const uint64_t length = (uint64_t{inBufLen} + 2) / 3 * 4;
  if (*outBufLen < length || length >= INT_MAX) {
    return handleErrorsCrypto("outBuf too small for encoding base 64", EINVAL);
  }
  const std::string text = base64_encode(inBuf, inBufLen, /*url=*/false);
  std::copy(text.begin(), text.end(), outBuf);
  *outBufLen = static_cast<uint32_t>(text.size());
  return 0;
}

int getDecodedLength(const char* data, int encodedDataLen) {
  const int length = encodedDataLen / 4 * 3;
  // The length test comes first, so that an empty text is not read at index -1. "TQ==" announces 3
  // - 2 = 1 byte and "TWE=" announces 2. Only "=" counts as padding here, not the URL pad.
  if (encodedDataLen < 1 || data[encodedDataLen - 1] != '=') return length;
  return length - (encodedDataLen >= 2 && data[encodedDataLen - 2] == '=' ? 2 : 1);
}

int decodeBase64(const char* inBuf, uint32_t inBufLen, uint8_t* outBuf, uint32_t* outBufLen) {
  constexpr const char* kTooSmall = "outBuf too small for decoding base 64";
  const int textLength = static_cast<int>(inBufLen);
  // A size above INT_MAX turns negative in the cast and is refused before the text is looked at.
  if (textLength < 0 || int64_t{*outBufLen} < getDecodedLength(inBuf, textLength)) {
    return handleErrorsCrypto(kTooSmall, EINVAL);
  }
  const std::unique_ptr<EVP_ENCODE_CTX, void (*)(EVP_ENCODE_CTX*)> context(
      ossl::EVP_ENCODE_CTX_new(), ossl::EVP_ENCODE_CTX_free);
  if (context == nullptr) return handleErrorsCrypto("Cannot create SSL context", EIO);

  // The decoder writes three bytes for every group, the padded one included.
  std::vector<uint8_t> bytes(inBufLen / 4 * 3 + 3);
  // Decoding goes to the scratch vector, so `outBuf` stays untouched on failure and needs no room
  // for the bytes that padding stands for.
  int head = 0;
  int tail = 0;
  ossl::EVP_DecodeInit(context.get());
  // Only a negative result is an error: OpenSSL returns 0, not 1, once it has met the end of the
  // data.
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
  // The announced length was an estimate from size and padding; this is the real count, checked
  // again before the copy.
  const auto length = static_cast<uint32_t>(head + tail);
  if (length > *outBufLen) return handleErrorsCrypto(kTooSmall, EINVAL);
  std::copy_n(bytes.data(), length, outBuf);
  *outBufLen = length;
  return 0;
}

std::string base64_encode(const unsigned char* bytes_to_encode, unsigned int in_len, bool url) {
  const char* alphabet = kBase64Chars[url ? 1 : 0];
  const char pad = kPad[url ? 1 : 0];
  std::string out;
  out.reserve(4 * ((static_cast<size_t>(in_len) + 2) / 3));
  size_t at = 0;
  for (; at + 3 <= in_len; at += 3) {
    const uint32_t group =
        bytes_to_encode[at] << 16 | bytes_to_encode[at + 1] << 8 | bytes_to_encode[at + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(group >> shift) & 0x3F];
  }
  // One or two bytes remain, with zero bits filling the group. The single byte 0x4D makes
  // 0x4D0000, whose top two sextets are 19 and 16, giving "TQ==".
  if (at < in_len) {
    const bool two = at + 1 < in_len;
    const uint32_t group = bytes_to_encode[at] << 16 | (two ? bytes_to_encode[at + 1] << 8 : 0);
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    out += two ? alphabet[(group >> 6) & 0x3F] : pad;
    out += pad;
  }
  return out;
}

std::string base64_encode(const std::string& s, bool url) {
  return base64_encode(reinterpret_cast<const unsigned char*>(s.data()),
                       static_cast<unsigned int>(s.size()), url);
}

std::string base64_encode_pem(const std::string& s) {
  return insert_linebreaks(base64_encode(s, false), 64);
}

std::string base64_encode_mime(const std::string& s) {
  return insert_linebreaks(base64_encode(s, false), 76);
}

int base64_decode(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size() / 4 * 3);
  // The position just past the end reads as a character of neither alphabet.
  const auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  // Each character carries six bits. "TWE=" reads as 19, 22, 4: the first byte is 76 + 1 = 77, the
  // second 96 + 1 = 97, and the pad ends the group.
  for (size_t group = 0; group < s.size(); group += 4) {
    const int a = pos_of_char(at(group));
    const int b = pos_of_char(at(group + 1));
    if (a < 0 || b < 0) {
      out->clear();
      return EINVAL;
    }
    *out += static_cast<char>((a << 2) + ((b & 0x30) >> 4));
    // A pad ends its group, not the text, so another padded text may follow.
    if (IsPad(at(group + 2))) continue;
    const int c = pos_of_char(at(group + 2));
    if (c < 0) {
      out->clear();
      return EINVAL;
    }
    *out += static_cast<char>(((b & 0x0F) << 4) + ((c & 0x3C) >> 2));
    if (IsPad(at(group + 3))) continue;
    // For a text cut to "TWF" this reads the '\0' past the end, which fails as a foreign
    // character.
    const int d = pos_of_char(at(group + 3));
    if (d < 0) {
      out->clear();
      return EINVAL;
    }
    *out += static_cast<char>(((c & 0x03) << 6) + d);
  }
  return 0;
}

}  // namespace vekt::fs
