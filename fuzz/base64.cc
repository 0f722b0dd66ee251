// Base64 as the token login reads a server's answer with it, and as key and ticket files use it.
// A text decodes into exactly the room that the length query names, and any bytes encode into a
// text that decodes back to them.

#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "login/token_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t length = 0;
  if (Base64Decode(text.data(), text.size(), nullptr, &length) == 0) {
    FUZZ_CHECK(length <= text.size());
    const auto out = std::make_unique<unsigned char[]>(length + 1);
    size_t written = 0;
    if (Base64Decode(text.data(), text.size(), out.get(), &written) == 0) {
      FUZZ_CHECK(written == length && out[written] == '\0');
    }
  }

  const auto encoded = std::make_unique<char[]>(4 * ((size + 2) / 3) + 1);
  size_t encodedLength = 0;
  Base64Encode(data, size, encoded.get(), &encodedLength);
  FUZZ_CHECK(encodedLength == 4 * ((size + 2) / 3));
  const auto back = std::make_unique<unsigned char[]>(size + 1);
  size_t backLength = 0;
  FUZZ_CHECK(Base64Decode(encoded.get(), encodedLength, back.get(), &backLength) == 0);
  FUZZ_CHECK(backLength == size && std::memcmp(back.get(), data, size) == 0);
  return 0;
}
