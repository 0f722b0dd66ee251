/*
 * Checks the encrypted store file in both its kinds, file and kmip. An independent writer and
 * reader confirm that the format itself is right, since a class that only read its own output
 * could be wrong in both directions alike. Serialized, Payload and Record then build inputs by
 * hand, from the inside out, to reach the parser's refusals. The remaining tests cover the text
 * lines around the digits, writes that fail, and the KMIP fields. A configuration needs its serial
 * before it reads or writes, because the keys are derived from it.
 */
#include <gmock/gmock.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "hsm/kmip_configuration.h"
#include "hsm/seal.h"
#include "hsm/store_configuration.h"
#include "tests/hsm/hsm_fixture.h"

namespace vekt::fs {
namespace {

using ::testing::HasSubstr;

constexpr char kStoreSerial[] = "0123456789ABCDEF";

std::string Bytes(const uint8_t* data, uint32_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Takes a member pointer, so one helper serves the getters of both classes; those of
// StoreConfiguration work on a KMIPConfiguration too. The length goes in as the capacity and comes
// out as the size.
template <typename Config, typename Getter>
std::string Value(const Config& config, Getter getter) {
  uint8_t buffer[4096];
  uint32_t length = sizeof buffer;
  EXPECT_EQ((config.*getter)(buffer, &length), 0);
  return Bytes(buffer, length);
}

// The checksums have 2, 3, 4 and 5 bytes and the UUIDs differ, so two fields that were swapped
// would be noticed.
void SetAll(StoreConfiguration& config) {
  config.setSerial(kStoreSerial);
  config.setUserPin("pin-of-the-token");
  config.setEnabled(1);
  config.setCoreKekUUID("core-uuid");
  config.setCommonKekUUID("common-uuid");
  config.setZivuKeyUUID("zivu-uuid");
  config.setDareKeyUUID("dare-uuid");
  const std::string sealed(48, 'z');
  config.setEncryptedZIVUKey(reinterpret_cast<const uint8_t*>(sealed.data()), 48);
  config.setEncryptedDareKey(reinterpret_cast<const uint8_t*>("dd"), 2);
  config.setCoreKekChecksum(reinterpret_cast<const uint8_t*>("c1"), 2);
  config.setCommonKekChecksum(reinterpret_cast<const uint8_t*>("c22"), 3);
  config.setZivuKeyChecksum(reinterpret_cast<const uint8_t*>("c333"), 4);
  config.setDareKeyChecksum(reinterpret_cast<const uint8_t*>("c4444"), 5);
}

class StoreFile : public ::testing::Test {
 protected:
  KeyStoreHome home_;
};

TEST_F(StoreFile, ReadsEveryFieldThatAnotherWriterWrote) {
  // Numbers are stored with the low byte first: "03000000" is 3 and comes back as KMIP 1.3,
  // "01000000" is 1 and turns the store on.
  KeyStoreHome::WriteStore("kmip", kStoreSerial, "5678",
                           {{4097, Hex("10.0.0.1, 10.0.0.2")},
                            {4098, Hex("6000")},
                            {4099, Hex("CA PEM")},
                            {4100, Hex("CERT PEM")},
                            {4101, Hex("KEY PEM")},
                            {4103, "03000000"},
                            {4102, "01000000"},
                            {4104, Hex("core")},
                            {4105, "c1"},
                            {4106, Hex("common")},
                            {4107, "c2c2"},
                            {4108, Hex(std::string(48, 's'))},
                            {4109, Hex("zivu")},
                            {4110, "c3"},
                            {4111, Hex("dare-sealed")},
                            {4112, Hex("dare")},
                            {4113, "c4"}});
  KMIPConfiguration config;
  config.setSerial(kStoreSerial);
  ASSERT_EQ(config.readConfigFile(), 0);
  EXPECT_TRUE(config.isValid());
  EXPECT_EQ(config.getUserPin(), "5678");
  EXPECT_TRUE(config.getEnabled());
  // The address text comes back as written, with its space, while the single addresses are
  // trimmed.
  EXPECT_EQ(config.getIpStr(), "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(config.getNumIps(), 2U);
  EXPECT_EQ(config.getIp(1), "10.0.0.2");
  EXPECT_EQ(config.getPort(), "6000");
  EXPECT_EQ(Value(config, &KMIPConfiguration::getCaCert), "CA PEM");
  EXPECT_EQ(Value(config, &KMIPConfiguration::getClientCert), "CERT PEM");
  EXPECT_EQ(Value(config, &KMIPConfiguration::getClientKey), "KEY PEM");
  EXPECT_EQ(config.getKMIPVersion(), KMIP_1_3);
  EXPECT_EQ(config.getCoreKekUUID(), "core");
  EXPECT_EQ(config.getCommonKekUUID(), "common");
  EXPECT_EQ(config.getZIVUKeyUUID(), "zivu");
  EXPECT_EQ(config.getDAREKeyUUID(), "dare");
  EXPECT_EQ(Value(config, &StoreConfiguration::getCoreKekChecksum), "\xc1");
  EXPECT_EQ(Value(config, &StoreConfiguration::getCommonKekChecksum), "\xc2\xc2");
  EXPECT_EQ(Value(config, &StoreConfiguration::getZivuKeyChecksum), "\xc3");
  EXPECT_EQ(Value(config, &StoreConfiguration::getDareKeyChecksum), "\xc4");
  EXPECT_EQ(Value(config, &StoreConfiguration::getEncryptedZIVUKey), std::string(48, 's'));
  EXPECT_EQ(Value(config, &StoreConfiguration::getEncryptedDareKey), "dare-sealed");
}

TEST_F(StoreFile, AnotherReaderReadsEveryFieldWritten) {
  for (const std::string kind : {"file", "kmip"}) {
    SCOPED_TRACE(kind);
    FileConfiguration file;
    KMIPConfiguration kmip;
    // The cast gives both branches a common type, so that the reference binds to the object itself
    // and not to a copy.
    StoreConfiguration& config = kind == "kmip" ? static_cast<StoreConfiguration&>(kmip) : file;
    SetAll(config);
    kmip.setIp("a,b");
    ASSERT_EQ(config.writeConfigFile(), 0);
    const std::string path = KeyStoreHome::Path(KeyStoreHome::StoreName(kind));
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The file holds the PIN and sealed keys, so nobody but its owner may read it.
    EXPECT_EQ(status.st_mode & 07777, 0600U);

    const std::string json =
        RunTool({Python(), Oracle(), "read", kind, path, kStoreSerial, "vekt.hsm.store.1"});
    EXPECT_THAT(json, HasSubstr("\"pin\": \"pin-of-the-token\""));
    EXPECT_THAT(json, HasSubstr("\"4102\": \"01000000\""));
    EXPECT_THAT(json, HasSubstr("\"4104\": \"" + Hex("core-uuid") + "\""));
    EXPECT_THAT(json, HasSubstr("\"4108\": \"" + Hex(std::string(48, 'z')) + "\""));
    EXPECT_THAT(json, HasSubstr("\"4113\": \"" + Hex("c4444") + "\""));
    if (kind == "kmip") {
      EXPECT_THAT(json, HasSubstr("\"4097\": \"" + Hex("a,b") + "\""));
      // Neither the port nor the version was set, so the defaults are written out.
      EXPECT_THAT(json, HasSubstr("\"4098\": \"" + Hex("5696") + "\""));
      EXPECT_THAT(json, HasSubstr("\"4103\": \"01000000\""));
      // The KMIP records come before the shared ones, and 4103 comes before 4102. The certificates
      // were not set and still have their records, so an empty field is written with length 0 and
      // not left out.
      EXPECT_THAT(json, HasSubstr("\"order\": [4097, 4098, 4099, 4100, 4101, 4103, 4102, 4104"));
    } else {
      EXPECT_THAT(json, HasSubstr("\"order\": [4102, 4104, 4105"));
    }
  }
}

TEST_F(StoreFile, AFourCharacterPinMakesTheWorkedExample) {
  FileConfiguration config;
  config.setSerial(kStoreSerial);
  config.setUserPin("1234");
  // 12 bytes of header, 11 records with 8 bytes of type and length each, and 4 bytes for the
  // enabled flag: 12 + 88 + 4 = 104.
  EXPECT_EQ(config.getPlaintextConfigLength(), 104);
  // Sealing adds 32 bytes and each sealed part has a 4-byte length before it: 4 + (4 + 32) + 4 +
  // (104 + 32) = 180.
  EXPECT_EQ(config.getSerializedLength(), 180);
  ASSERT_EQ(config.writeConfigFile(), 0);
  std::ifstream file(config.configFilePath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  // 180 bytes are 360 digits: four lines of 80 and one of 40, between the two markers.
  ASSERT_EQ(lines.size(), 7U);
  EXPECT_EQ(lines[0], "-----BEGIN ENCRYPTED FILE CONFIGURATION-----");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(lines[i].size(), 80U);
  EXPECT_EQ(lines[5].size(), 40U);
  EXPECT_EQ(lines[6], "-----END ENCRYPTED FILE CONFIGURATION-----");
  EXPECT_EQ(lines[1].substr(0, 8), "24000000");  // E1 = 36
  EXPECT_EQ(lines[5].find_first_not_of("0123456789ABCDEF"), std::string::npos);
  KMIPConfiguration fresh;
  // The KMIP kind adds six records, so 48 bytes of type and length, 4 for the version and 4 for
  // the default port: 104 + 56 = 160.
  EXPECT_EQ(fresh.getPlaintextConfigLength(), 160);
}

// The serialised form around a payload of our choosing, sealed as a writer would.
std::string Serialized(const std::string& payload, const std::string& pin = "1234") {
  uint8_t pinKey[32];
  uint8_t payloadKey[32];
  EXPECT_EQ(getAESKeyFromPassword("vekt.hsm.store.1", 16, kStoreSerial, pinKey, 32), 0);
  EXPECT_EQ(getAESKeyFromPassword(pin.data(), pin.size(), kStoreSerial, payloadKey, 32), 0);
  std::string sealedPin(pin.size() + 32, '\0');
  // Goes in as the room in the buffer and comes out as the sealed size, which is then written in
  // front of the part. The same holds for e2.
  uint32_t e1 = sealedPin.size();
  EXPECT_EQ(gcm_encrypt(reinterpret_cast<const uint8_t*>(pin.data()), pin.size(), pinKey,
                        reinterpret_cast<uint8_t*>(sealedPin.data()), &e1),
            0);
  std::string sealed(payload.size() + 32, '\0');
  uint32_t e2 = sealed.size();
  EXPECT_EQ(gcm_encrypt(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                        payloadKey, reinterpret_cast<uint8_t*>(sealed.data()), &e2),
            0);
  std::string out(reinterpret_cast<const char*>(&e1), 4);
  out += sealedPin;
  out.append(reinterpret_cast<const char*>(&e2), 4);
  return out + sealed;
}

// The length comes before the type and does not count these 8 bytes. The default stands for the
// true size; another value makes a record that lies, such as 3 bytes that claim to be 4.
std::string Record(uint32_t type, const std::string& data, uint32_t length = UINT32_MAX) {
  if (length == UINT32_MAX) length = data.size();
  std::string out(reinterpret_cast<const char*>(&length), 4);
  out.append(reinterpret_cast<const char*>(&type), 4);
  return out + data;
}

std::string Payload(const std::string& records, uint32_t version = 1, uint32_t magic = 0x22D6AC45) {
  const uint32_t head[3] = {static_cast<uint32_t>(12 + records.size()), version, magic};
  std::string padding;
  // The 11 empty records add 88 bytes. Without them, an empty payload under a four-character PIN
  // would come to 4 + 36 + 4 + 44 = 88 bytes in all, fewer than the 99 that the first case below
  // expects to be refused as too short, and the rule under test might not be reached.
  for (int i = 0; i < 11; ++i) padding += Record(4200, "");  // Unknown records are skipped.
  return std::string(reinterpret_cast<const char*>(head), 12) + padding + records;
}

TEST_F(StoreFile, ParsingRefusesMalformedInputAndKeepsTheHeldValues) {
  const std::string good = Serialized(Payload(Record(4104, "kept")));
  std::string e1PastEnd = good;
  // This is the second byte of a number with the low byte first, so 36 becomes 0x7F24, or 32548,
  // far beyond the input.
  e1PastEnd[1] = 0x7F;
  std::string e2PastEnd = good;
  // The second length starts after the first one and the 36 bytes of the sealed PIN, at 40. Its
  // third byte makes it larger than 8 million.
  e2PastEnd[4 + 36 + 2] = 0x7F;
  std::string changedTag = good;
  changedTag.back() ^= 1;
  // Lengths that do not fit give EINVAL. Data that does not open, or that opens to another magic
  // or version, gives EIO. The flag of 5 bytes is built with an explicit size, because a plain
  // literal would end at its first zero.
  const struct {
    const char* name;
    std::string input;
    int err;
  } kCases[] = {
      {"shorter than the least", good.substr(0, 99), EINVAL},
      {"E1 past the input", e1PastEnd, EINVAL},
      {"E2 past the input", e2PastEnd, EINVAL},
      {"E2 cut short", good.substr(0, good.size() - 1), EINVAL},
      {"a changed tag", changedTag, EIO},
      {"another magic", Serialized(Payload("", 1, 0x348F2791)), EIO},
      {"version 2", Serialized(Payload("", 2)), EIO},
      {"a record past the payload", Serialized(Payload(Record(4104, "abc", 4))), EINVAL},
      {"a cut record header", Serialized(Payload("\x01\x00\x00")), EINVAL},
      {"an enabled flag of 5 bytes",
       Serialized(Payload(Record(4102, std::string("\x01\0\0\0\0", 5)))), EINVAL},
      {"a new PIN, then a bad record",
       Serialized(Payload(Record(4104, "new") + Record(4105, "x", 9)), "9999"), EINVAL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileConfiguration config;
    config.setSerial(kStoreSerial);
    config.setUserPin("held");
    config.setCoreKekUUID("held-uuid");
    EXPECT_EQ(config.parseFromArray(reinterpret_cast<const uint8_t*>(c.input.data()),
                                    static_cast<int>(c.input.size())),
              c.err);
    // Parsing takes over everything or nothing. In the last case the PIN opens and the first
    // record is good, yet neither may replace the held values, because the second record claims 9
    // bytes and has 1.
    EXPECT_EQ(config.getUserPin(), "held");
    EXPECT_EQ(config.getCoreKekUUID(), "held-uuid");
  }
  FileConfiguration config;
  config.setSerial(kStoreSerial);
  // A successful parse replaces just the fields whose records occur, so this value survives. Type
  // 4103 belongs to the KMIP kind and is skipped here like an unknown one.
  config.setDareKeyUUID("not in the input");
  const std::string withUnknown = Serialized(Payload(Record(4103, "\x05") + Record(4104, "kept")));
  ASSERT_EQ(config.parseFromArray(reinterpret_cast<const uint8_t*>(withUnknown.data()),
                                  static_cast<int>(withUnknown.size())),
            0);
  EXPECT_EQ(config.getCoreKekUUID(), "kept");
  EXPECT_EQ(config.getDAREKeyUUID(), "not in the input");
}

TEST_F(StoreFile, TextLinesPassOrStopTheRead) {
  FileConfiguration written;
  SetAll(written);
  ASSERT_EQ(written.writeConfigFile(), 0);
  const std::string path = written.configFilePath();
  const std::string text = test::GetFile(path);
  const std::string begin = "-----BEGIN ENCRYPTED FILE CONFIGURATION-----\n";
  const std::string end = "-----END ENCRYPTED FILE CONFIGURATION-----\n";
  // The lines of digits with their line ends, but without the two markers.
  const std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  // The begin marker must be the first line, but text may follow it. The end marker must match
  // exactly, so a carriage return makes it an ordinary line that is not hexadecimal. Reading stops
  // at the end marker or at the end of the file. The odd line has 79 digits: its last digit is
  // taken out, and each line must hold whole bytes.
  const struct {
    const char* name;
    std::string text;
    int result;
  } kCases[] = {
      {"as written", text, 0},
      {"an empty line first", "\n" + text, -1},
      {"text after the begin marker", begin.substr(0, begin.size() - 1) + " x\n" + body + end, 0},
      {"empty lines among the digits", begin + "\n" + body + "\n" + end, 0},
      {"no end marker", begin + body, 0},
      {"lines after the end marker", text + "junk\n", 0},
      {"a carriage return on the end marker", begin + body + end.substr(0, end.size() - 1) + "\r\n",
       -1},
      {"lower-case digits",
       begin +
           [&] {
             std::string lower = body;
             for (char& c : lower) c = static_cast<char>(tolower(c));
             return lower;
           }() +
           end,
       0},
      {"an odd line", begin + body.substr(0, 79) + "\n" + body.substr(81) + end, -1},
      {"the other kind's marker", "-----BEGIN ENCRYPTED KMIP CONFIGURATION-----\n" + body + end,
       -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::PutFile(path, c.text);
    FileConfiguration config;
    config.setSerial(kStoreSerial);
    EXPECT_EQ(config.readConfigFile(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(config.getZIVUKeyUUID(), "zivu-uuid");
    }
  }
  FileConfiguration otherSerial;
  // Another serial gives other keys, so an undamaged file still cannot be opened.
  otherSerial.setSerial("FEDCBA9876543210");
  test::PutFile(path, text);
  EXPECT_EQ(otherSerial.readConfigFile(), -1);
  EXPECT_FALSE(otherSerial.isValid());
}

TEST_F(StoreFile, AFailedWriteKeepsTheOldFile) {
  FileConfiguration config;
  SetAll(config);
  ASSERT_EQ(config.writeConfigFile(), 0);
  const std::string path = config.configFilePath();
  const std::string before = test::GetFile(path);
  // Makes memory differ from the file, so that a write which went through would show.
  config.setCoreKekUUID("changed");

  // The write looks up the daemon's user in this file. Without the file, or with a user that does
  // not exist, it has to fail before the old store is replaced.
  std::filesystem::remove(KeyStoreHome::Path("/conf/daemon.conf"));
  EXPECT_EQ(config.writeConfigFile(), -1);
  EXPECT_EQ(test::GetFile(path), before);

  test::PutFile(KeyStoreHome::Path("/conf/daemon.conf"), "vekt.daemon.user=nobody-such\n");
  EXPECT_EQ(config.writeConfigFile(), -1);
  EXPECT_EQ(test::GetFile(path), before);
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(KeyStoreHome::Path("/conf/tokens")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(StoreFile, AFullDiskIsAnErrorAndKeepsTheOldFile) {
  SKIP_UNLESS_ISOLATED();
  const std::string tokens = KeyStoreHome::Path("/conf/tokens");
  // Mounted before the first write, since a mount hides what the directory held until then.
  ASSERT_EQ(mount("tmpfs", tokens.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  FileConfiguration config;
  SetAll(config);
  ASSERT_EQ(config.writeConfigFile(), 0);
  const std::string before = test::GetFile(config.configFilePath());
  {
    std::ofstream filler(tokens + "/filler");
    const std::string block(4096, 'f');
    // Offers 256k to a file system of 64k, so the loop ends when a write fails. The stream is
    // closed at the end of the block, which umount needs.
    for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
  }
  // As digits these bytes take 16384 characters, so the new file needs far more room than the old
  // one.
  const std::string bigger(8192, 'b');
  config.setEncryptedDareKey(reinterpret_cast<const uint8_t*>(bigger.data()), bigger.size());
  EXPECT_EQ(config.writeConfigFile(), -1);
  EXPECT_EQ(test::GetFile(config.configFilePath()), before);
  FileConfiguration reader;
  reader.setSerial(kStoreSerial);
  EXPECT_EQ(reader.readConfigFile(), 0);
  // The reader finds the 2-byte key from the first write, so the old file is not just unchanged
  // but still opens.
  EXPECT_EQ(reader.getEncryptedDareKeyLength(), 2U);
  EXPECT_EQ(umount(tokens.c_str()), 0);
}

TEST_F(StoreFile, KmipAddressesSplitAtCommas) {
  // Spaces and tabs around an address are dropped, but empty entries count: "a,b," has three
  // addresses and an empty text has one.
  const struct {
    const char* text;
    std::vector<std::string> list;
  } kCases[] = {
      {" 10.1.1.1 , 10.1.1.2,\t10.1.1.3 ", {"10.1.1.1", "10.1.1.2", "10.1.1.3"}},
      {"", {""}},
      {"a,b,", {"a", "b", ""}},
      {"a,,b", {"a", "", "b"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    KMIPConfiguration config;
    config.setIp(c.text);
    EXPECT_EQ(config.getIpStr(), c.text);
    ASSERT_EQ(config.getNumIps(), c.list.size());
    for (size_t i = 0; i < c.list.size(); ++i) EXPECT_EQ(config.getIp(i), c.list[i]);
    // An index past the end gives an empty text, the same as an empty entry, so callers need
    // getNumIps to tell them apart.
    EXPECT_EQ(config.getIp(c.list.size()), "");
    // A length of 0 changes nothing. Only removeIp clears the list, and then the count is 0, not
    // the 1 that an empty text gives.
    config.setIp(reinterpret_cast<const uint8_t*>("x"), 0);
    EXPECT_EQ(config.getIpStr(), c.text);
    config.removeIp();
    EXPECT_EQ(config.getNumIps(), 0U);
    EXPECT_EQ(config.getIpStr(), "");
  }
}

TEST_F(StoreFile, KmipCertificatesKeepTheirBytes) {
  KMIPConfiguration config;
  const std::string pem = "-----BEGIN CERTIFICATE-----\nabc\n";
  config.setCaCert(reinterpret_cast<const uint8_t*>(pem.data()), pem.size());
  config.setCaCert(reinterpret_cast<const uint8_t*>("x"), 0);
  uint32_t length = 0;
  // Without a buffer the call just reports the size, so a caller can ask first and then allocate.
  EXPECT_EQ(config.getCaCert(nullptr, &length), 0);
  EXPECT_EQ(length, pem.size());
  std::vector<uint8_t> buffer(pem.size() + 4, 0xEE);
  // One byte too few is refused, and the 0xEE shows that no part of the certificate was copied.
  length = pem.size() - 1;
  EXPECT_EQ(config.getCaCert(buffer.data(), &length), EINVAL);
  EXPECT_EQ(buffer[0], 0xEE);
  length = buffer.size();
  EXPECT_EQ(config.getCaCert(buffer.data(), &length), 0);
  EXPECT_EQ(Bytes(buffer.data(), length), pem);
  // The buffer is 4 bytes longer than the certificate, and its last byte has gone from 0xEE to 0,
  // so the call also writes beyond the length it reports.
  EXPECT_EQ(buffer.back(), 0);
  EXPECT_EQ(config.getClientKey(buffer.data(), nullptr), EINVAL);

  const std::string file = test::MakeTempDir() + "/ca.pem";
  // No client certificate was set, so the call must fail without leaving an empty file behind.
  EXPECT_EQ(config.writeClientCertToFile(file.c_str()), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(config.writeCaCertToFile(file.c_str()), 0);
  KMIPConfiguration other;
  EXPECT_EQ(other.setCaCertFromFile(file.c_str()), 0);
  EXPECT_EQ(Value(other, &KMIPConfiguration::getCaCert), pem);
  // An empty file counts as success but keeps the certificate held before, in line with the length
  // of 0 above. A missing file gives -1.
  test::PutFile(file, "");
  EXPECT_EQ(other.setCaCertFromFile(file.c_str()), 0);
  EXPECT_EQ(Value(other, &KMIPConfiguration::getCaCert), pem);
  EXPECT_EQ(other.setClientKeyFromFile((file + ".missing").c_str()), -1);

  // A fresh object's defaults come back from a file.
  KMIPConfiguration fresh;
  fresh.setSerial(kStoreSerial);
  fresh.setUserPin("1234");
  // Two bytes are enough for a version, again with the low byte first: 3 stands for KMIP 1.3.
  fresh.setKMIPVersion(reinterpret_cast<const uint8_t*>("\x03\x00"), 2);
  EXPECT_EQ(fresh.getKMIPVersion(), KMIP_1_3);
  fresh.setKMIPVersion(KMIP_1_1);
  ASSERT_EQ(fresh.writeConfigFile(), 0);
  KMIPConfiguration read;
  read.setSerial(kStoreSerial);
  // The file's address record is empty, and an empty record does not overwrite what the reader
  // already holds.
  read.setIp("kept");
  ASSERT_EQ(read.readConfigFile(), 0);
  EXPECT_EQ(read.getPort(), "5696");
  EXPECT_EQ(read.getKMIPVersion(), KMIP_1_1);
  EXPECT_EQ(read.getIpStr(), "kept");
}

}  // namespace
}  // namespace vekt::fs
