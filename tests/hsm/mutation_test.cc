#include <gtest/gtest.h>

#include <random>

#include "hsm/encoding.h"
#include "hsm/kmip_configuration.h"
#include "hsm/settings_file.h"
#include "hsm/store_configuration.h"
#include "security/crypto/base64.h"
#include "tests/hsm/hsm_fixture.h"

namespace vekt::fs {
namespace {

constexpr char kSerial[] = "0123456789ABCDEF";

// Random changes to valid input: flipped, cut, inserted and repeated bytes. Readers of outside
// bytes must refuse or accept such input without reading outside it; the sanitising builds tell.
std::string Mutated(std::string bytes, std::mt19937& random) {
  const int changes = 1 + random() % 4;
  for (int i = 0; i < changes && !bytes.empty(); ++i) {
    const size_t at = random() % bytes.size();
    switch (random() % 4) {
      case 0:
        bytes[at] = static_cast<char>(random());
        break;
      case 1:
        bytes.resize(at);
        break;
      case 2:
        bytes.insert(at, 1, static_cast<char>(random()));
        break;
      default:
        bytes.insert(at, bytes.substr(at, random() % 64));
    }
  }
  return bytes;
}

TEST(Mutations, StoreFilesAndTheirLines) {
  const unsigned seed = std::random_device()();
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  KeyStoreHome home;
  KMIPConfiguration written;
  written.setSerial(kSerial);
  written.setUserPin("1234");
  written.setIp("10.0.0.1,10.0.0.2");
  written.setCoreKekUUID("core");
  ASSERT_EQ(written.writeConfigFile(), 0);
  const std::string text = test::GetFile(written.configFilePath());
  std::string serialized(written.getSerializedLength(), '\0');
  ASSERT_EQ(written.serializeToArray(reinterpret_cast<uint8_t*>(serialized.data()), nullptr), 0);

  for (int round = 0; round < 300; ++round) {
    const std::string input = Mutated(serialized, random);
    KMIPConfiguration config;
    config.setSerial(kSerial);
    const int err = config.parseFromArray(reinterpret_cast<const uint8_t*>(input.data()),
                                          static_cast<int>(input.size()));
    if (err != 0) {
      EXPECT_EQ(config.getUserPin(), "");
    }
  }
  for (int round = 0; round < 100; ++round) {
    test::PutFile(written.configFilePath(), Mutated(text, random));
    KMIPConfiguration config;
    config.setSerial(kSerial);
    (void)config.readConfigFile();
  }
}

TEST(Mutations, CodecsAndSettings) {
  const unsigned seed = std::random_device()();
  SCOPED_TRACE(seed);
  std::mt19937 random(seed);
  const std::string text = base64_encode(std::string(100, 'x'), false);
  for (int round = 0; round < 2000; ++round) {
    std::string decoded;
    const std::string input = Mutated(text, random);
    if (base64_decode(input, &decoded) != 0) {
      EXPECT_EQ(decoded, "");
    }
    const std::string hex = Mutated("0A1B2C3D4E5F", random);
    uint8_t out[16];
    uint32_t length = 8;
    if (hexadecimalToBinary(hex.c_str(), out, &length) == 0) {
      EXPECT_LE(length, 8U);
    }
  }
  KeyStoreHome home;
  const std::string settings =
      "objectstore.backend = file\nobjectstore.usealtbackend = false # x\n==a=b=c\n"
      "slots.removable = TRUE\ntoken.kmip.read.timeout = 12\n";
  for (int round = 0; round < 200; ++round) {
    home.Settings(Mutated(settings, random));
    if (Configuration::i()->reload(SimpleConfigLoader::i())) {
      Configuration::i()->setBool("objectstore.usealtbackend", round % 2 == 0);
      EXPECT_TRUE(Configuration::i()->store());
    }
  }
}

}  // namespace
}  // namespace vekt::fs
