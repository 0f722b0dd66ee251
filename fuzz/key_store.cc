// What the key store reads from disk: the two store files as text, their sealed payloads (sealed
// here under the right keys, so that the records inside are tried too), its settings file, and
// the base64 and hexadecimal texts of its key files. The first byte picks the reader. A payload
// that parses is written again and reads back; a settings file that loads stores a change and
// loads again.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "fuzz/fuzz.h"
#include "hsm/encoding.h"
#include "hsm/kmip_configuration.h"
#include "hsm/seal.h"
#include "hsm/settings_file.h"
#include "hsm/store_configuration.h"
#include "hsm/store_secrets.h"
#include "security/crypto/base64.h"

using namespace vekt::fs;

namespace {

// The serial goes into the key that Seal derives and into each configuration through setSerial;
// the two must agree for what is sealed here to open there.
constexpr char kSerial[] = "0123456789abcdef";
constexpr char kPin[] = "1234";

// The file is truncated, so a short input keeps no tail of a longer one before it. The stream is a
// temporary that closes at the end of its statement, which puts the bytes in the file before a
// reader opens it.
void Put(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Derives the key from the password and kSerial, then encrypts. The result has 32 bytes more than
// the plain text, so the four of kPin become 36.
std::string Seal(std::string_view password, std::string_view plain) {
  unsigned char key[32];
  FUZZ_CHECK(getAESKeyFromPassword(password.data(), static_cast<int>(password.size()), kSerial, key,
                                   sizeof key) == 0);
  std::string sealed(plain.size() + 32, '\0');
  uint32_t length = sealed.size();
  FUZZ_CHECK(gcm_encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), key,
                         reinterpret_cast<unsigned char*>(sealed.data()), &length) == 0);
  return sealed;
}

// Lowest byte first, whatever the host's order: 12 is written as 0C 00 00 00.
void AppendUint32(std::string* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) *out += static_cast<char>(value >> shift);
}

template <typename Config>
void ReadStoreText(std::string_view bytes) {
  // The path must be set before Put asks for it, and the serial before the read. The text is
  // arbitrary, so -1 is a fair answer, but no other failure is.
  Config config;
  config.setConfigFilePath();
  Put(config.configFilePath(), bytes);
  config.setSerial(kSerial);
  const int result = config.readConfigFile();
  FUZZ_CHECK(result == 0 || result == -1);
}

// `bytes` are the records of a payload, behind a right header when `withHeader`.
template <typename Config>
void ParsePayload(bool withHeader, std::string_view bytes) {
  // Sealed once for each Config type and kept, so the key derivation is not repeated on every
  // input.
  static const std::string sealedPin = [] {
    SecretBytes passPhrase;
    FUZZ_CHECK(GetStorePassPhrase(&passPhrase) == 0);
    return Seal(passPhrase.Text(), kPin);
  }();
  Config config;
  std::string payload;
  if (withHeader) {
    // The length counts the header's own three words: five bytes of records give 17. Without a
    // header, the input's first bytes stand in its place.
    AppendUint32(&payload, static_cast<uint32_t>(12 + bytes.size()));
    AppendUint32(&payload, config.getCurrentConfigurationVersion());
    AppendUint32(&payload, config.getMagicNumber());
  }
  payload += bytes;
  // Two layers: the pass phrase opens the PIN, and the PIN opens the payload. Each sealed part
  // follows its own length.
  const std::string sealedPayload = Seal(kPin, payload);
  std::string input;
  AppendUint32(&input, sealedPin.size());
  input += sealedPin;
  AppendUint32(&input, sealedPayload.size());
  input += sealedPayload;

  config.setSerial(kSerial);
  const int err =
      config.parseFromArray(reinterpret_cast<const unsigned char*>(input.data()), input.size());
  FUZZ_CHECK(err == 0 || err == EINVAL || err == EIO);
  if (err != 0) return;
  FUZZ_CHECK(config.getUserPin() == kPin);
  std::string written(config.getSerializedLength(), '\0');
  int length = static_cast<int>(written.size());
  FUZZ_CHECK(config.serializeToArray(reinterpret_cast<unsigned char*>(written.data()), &length) ==
             0);
  // A fresh object, so that nothing left from the first parse can satisfy the comparisons. The
  // encrypted keys are compared by length only.
  Config again;
  again.setSerial(kSerial);
  FUZZ_CHECK(again.parseFromArray(reinterpret_cast<const unsigned char*>(written.data()), length) ==
             0);
  FUZZ_CHECK(again.getEnabled() == config.getEnabled());
  FUZZ_CHECK(again.getZIVUKeyUUID() == config.getZIVUKeyUUID());
  FUZZ_CHECK(again.getEncryptedZIVUKeyLength() == config.getEncryptedZIVUKeyLength());
  FUZZ_CHECK(again.getEncryptedDareKeyLength() == config.getEncryptedDareKeyLength());
}

void LoadSettings(std::string_view bytes) {
  static const std::string path = VektHomePath("/conf/vekthsm.conf");
  Put(path, bytes);
  setenv("VEKTHSM_CONF", path.c_str(), 1);
  Configuration* settings = Configuration::i();
  if (!settings->reload(SimpleConfigLoader::i())) return;
  // The checks below ask that storing and loading succeed; the value itself is not read back.
  settings->setBool("objectstore.usealtbackend", true);
  FUZZ_CHECK(settings->store(SimpleConfigLoader::i()));
  FUZZ_CHECK(settings->reload(SimpleConfigLoader::i()));
}

void DecodeTexts(std::string_view bytes) {
  std::string decoded;
  if (base64_decode(bytes, &decoded) == 0) {
    std::string again;
    // The flag follows the characters found in the input, and the comparison is of decoded bytes,
    // not of texts.
    FUZZ_CHECK(base64_decode(base64_encode(decoded, bytes.find_first_of("-_.") != bytes.npos),
                             &again) == 0);
    FUZZ_CHECK(again == decoded);
  }
  // The decoder takes a C string, so the text is cut at its first NUL to keep text.size() true to
  // what it sees.
  const std::string text(bytes.substr(0, bytes.find('\0')));
  std::string binary(text.size() / 2, '\0');
  uint32_t length = binary.size();
  if (hexadecimalToBinary(text.c_str(), reinterpret_cast<uint8_t*>(binary.data()), &length) == 0) {
    // An odd text must be refused: "abc" has room for one byte, and twice a length is never 3.
    FUZZ_CHECK(length * 2 == text.size());
    std::string hex(text.size() + 1, '\0');
    uint32_t hexLength = hex.size();
    FUZZ_CHECK(binaryToHexadecimal(reinterpret_cast<const uint8_t*>(binary.data()),
                                   static_cast<int>(length), hex.data(), &hexLength) == 0);
    // Case is ignored, since the input may mix "aB" where the writer has its own case.
    FUZZ_CHECK(strcasecmp(hex.c_str(), text.c_str()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Eight is even, so the low bit of the byte is also that of the remainder: 11 gives case 3, with
  // a header, and 10 gives case 2, without.
  switch (data[0] % 8) {
    case 0:
      ReadStoreText<FileConfiguration>(bytes);
      break;
    case 1:
      ReadStoreText<KMIPConfiguration>(bytes);
      break;
    case 2:
    case 3:
      ParsePayload<FileConfiguration>(data[0] & 1, bytes);
      break;
    case 4:
    case 5:
      ParsePayload<KMIPConfiguration>(data[0] & 1, bytes);
      break;
    case 6:
      LoadSettings(bytes);
      break;
    default:
      DecodeTexts(bytes);
  }
  return 0;
}
