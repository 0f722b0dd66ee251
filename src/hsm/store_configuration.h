#pragma once

// What the key store keeps of one backend: the token's serial and user PIN, the enabled flag, the
// key UUIDs, checksums and the ZIVU and DARE keys sealed under the core KEK. On disk it is one text
// file of hexadecimal lines between two markers, holding
//
//   uint32 E1 | the PIN sealed under a key from the store pass phrase | uint32 E2 | the payload
//   sealed under a key from the PIN
//
// (both keys PBKDF2 with the serial as salt). The payload is a 12-byte header {length, version,
// magic} and records {uint32 length, uint32 type, data}, little-endian. One table of records per
// class drives the payload's length, its writing and its parsing.
//
// An object is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "hsm/secret_bytes.h"
#include "vekt/export.h"

namespace vekt::fs {

struct serialHeader {
  uint32_t length;
  uint32_t version;
  uint32_t magic;
};
static_assert(sizeof(serialHeader) == 12);

struct dataHeader {
  uint32_t dataLength;
  uint32_t dataType;
};
static_assert(sizeof(dataHeader) == 8);

enum : uint32_t {
  DATA_IP = 4097,
  DATA_PORT = 4098,
  DATA_CACERT = 4099,
  DATA_CLIENTCERT = 4100,
  DATA_CLIENTKEY = 4101,
  DATA_ENABLE = 4102,
  DATA_KMIP_VERSION = 4103,
  DATA_CORE_KEK_UUID = 4104,
  DATA_CORE_KEK_CHECKSUM = 4105,
  DATA_COMMON_KEK_UUID = 4106,
  DATA_COMMON_KEK_CHECKSUM = 4107,
  DATA_ENCRYPTED_ZIVU_KEY = 4108,
  DATA_ZIVU_KEY_UUID = 4109,
  DATA_ZIVU_KEY_CHECKSUM = 4110,
  DATA_ENCRYPTED_DARE_KEY = 4111,
  DATA_DARE_KEY_UUID = 4112,
  DATA_DARE_KEY_CHECKSUM = 4113,
};

// Store files are read whole; anything larger is refused.
inline constexpr size_t kMaxStoreFileSize = 1 << 20;

class VEKT_EXPORT StoreConfiguration {
 public:
  StoreConfiguration() = default;
  StoreConfiguration(const StoreConfiguration&) = default;
  StoreConfiguration& operator=(const StoreConfiguration&) = default;
  virtual ~StoreConfiguration();

  virtual uint32_t getCurrentConfigurationVersion() const = 0;
  virtual const char* getConfigFileName() const = 0;
  virtual uint32_t getMagicNumber() const = 0;
  virtual const char* getBeginEncryptedHeader() const = 0;
  virtual const char* getEndEncryptedHeader() const = 0;

  // The plaintext payload's length and record count.
  int getPlaintextConfigLength() const;
  size_t getNumDataHeader() const;

  void setSerial(const char* serial);
  void setUserPin(const char* pin);
  std::string getSerial() const { return serial_; }
  std::string getUserPin() const { return std::string(userPin_.view()); }
  void setEnabled(int enabled) { enabled_ = enabled; }
  // Up to 4 bytes, little-endian; none changes nothing.
  void setEnabled(const uint8_t* enabled, uint32_t enabledLength);
  bool getEnabled() const { return enabled_ != 0; }
  bool isValid() const { return valid_; }

  std::string getCoreKekUUID() const { return coreKekUUID_; }
  std::string getCommonKekUUID() const { return commonKekUUID_; }
  std::string getZIVUKeyUUID() const { return zivuKeyUUID_; }
  std::string getDAREKeyUUID() const { return dareKeyUUID_; }
  // A null or empty text clears; the byte forms change nothing for a length of 0 and end the text
  // at a zero byte.
  void setCoreKekUUID(const char* uuid) { SetText(coreKekUUID_, uuid); }
  void setCommonKekUUID(const char* uuid) { SetText(commonKekUUID_, uuid); }
  void setZivuKeyUUID(const char* uuid) { SetText(zivuKeyUUID_, uuid); }
  void setDareKeyUUID(const char* uuid) { SetText(dareKeyUUID_, uuid); }
  void setCoreKekUUID(const uint8_t* uuid, uint32_t length) { SetText(coreKekUUID_, uuid, length); }
  void setCommonKekUUID(const uint8_t* uuid, uint32_t length) {
    SetText(commonKekUUID_, uuid, length);
  }
  void setZivuKeyUUID(const uint8_t* uuid, uint32_t length) { SetText(zivuKeyUUID_, uuid, length); }
  void setDareKeyUUID(const uint8_t* uuid, uint32_t length) { SetText(dareKeyUUID_, uuid, length); }

  // Byte values. A getter copies the value into a buffer whose capacity is in the length: EINVAL
  // for null pointers or too small a buffer. A setter with length 0 makes the value absent.
  int getEncryptedZIVUKey(uint8_t* out, uint32_t* length) const {
    return CopyOut(encryptedZIVUKey_, out, length);
  }
  int getEncryptedDareKey(uint8_t* out, uint32_t* length) const {
    return CopyOut(encryptedDareKey_, out, length);
  }
  int getCoreKekChecksum(uint8_t* out, uint32_t* length) const {
    return CopyOut(coreKekChecksum_, out, length);
  }
  int getCommonKekChecksum(uint8_t* out, uint32_t* length) const {
    return CopyOut(commonKekChecksum_, out, length);
  }
  int getZivuKeyChecksum(uint8_t* out, uint32_t* length) const {
    return CopyOut(zivuKeyChecksum_, out, length);
  }
  int getDareKeyChecksum(uint8_t* out, uint32_t* length) const {
    return CopyOut(dareKeyChecksum_, out, length);
  }
  void setEncryptedZIVUKey(const uint8_t* in, uint32_t length) {
    Set(encryptedZIVUKey_, in, length);
  }
  void setEncryptedDareKey(const uint8_t* in, uint32_t length) {
    Set(encryptedDareKey_, in, length);
  }
  void setCoreKekChecksum(const uint8_t* in, uint32_t length) { Set(coreKekChecksum_, in, length); }
  void setCommonKekChecksum(const uint8_t* in, uint32_t length) {
    Set(commonKekChecksum_, in, length);
  }
  void setZivuKeyChecksum(const uint8_t* in, uint32_t length) { Set(zivuKeyChecksum_, in, length); }
  void setDareKeyChecksum(const uint8_t* in, uint32_t length) { Set(dareKeyChecksum_, in, length); }
  uint32_t getEncryptedZIVUKeyLength() const { return encryptedZIVUKey_.size(); }
  uint32_t getEncryptedDareKeyLength() const { return encryptedDareKey_.size(); }
  uint32_t getCoreKekChecksumLength() const { return coreKekChecksum_.size(); }
  uint32_t getCommonKekChecksumLength() const { return commonKekChecksum_.size(); }
  uint32_t getZivuKeyChecksumLength() const { return zivuKeyChecksum_.size(); }
  uint32_t getDareKeyChecksumLength() const { return dareKeyChecksum_.size(); }

  // 8 + (PIN length + 32) + (payload length + 32).
  int getSerializedLength() const;
  // EIO when not valid, else the failing step's result. `outConfig` holds getSerializedLength().
  [[nodiscard]] int serializeToArray(unsigned char* outConfig, int* length) const;
  // 0; EINVAL for input too short, a length that runs past the input or the payload, or a
  // malformed record; EIO for a wrong magic or version or what cannot be opened. The object
  // changes only on success, and values the input lacks keep what the object held.
  [[nodiscard]] int parseFromArray(const unsigned char* inConfig, int inConfigLength);

  // $VEKT_HOME (default /opt/vekt) followed by getConfigFileName().
  void setConfigFilePath();
  const std::string& configFilePath() const { return configFilePath_; }
  // 0 or -1 after a log entry. A write replaces the file in one step, as the cluster
  // administrator's with mode 0600, and keeps the old one whenever it fails.
  int writeConfigFile();
  int readConfigFile();

 protected:
  // One record of the payload: its type, its data and how the data is applied. `apply` returns
  // EINVAL for data it refuses.
  struct Record {
    uint32_t type;
    void (*append)(const StoreConfiguration& config, std::string* data);
    int (*apply)(StoreConfiguration& config, std::span<const uint8_t> data);
  };
  // In writing order: a subclass's records, then the common ones.
  virtual std::span<const Record> Records() const;
  static std::span<const Record> CommonRecords();

  // A copy of the whole object, and taking over a copy's values: parsing works on a copy.
  virtual std::unique_ptr<StoreConfiguration> Clone() const = 0;
  virtual void Adopt(StoreConfiguration&& parsed) = 0;

 private:
  static void SetText(std::string& field, const char* text);
  static void SetText(std::string& field, const uint8_t* bytes, uint32_t length);
  static void Set(SecretBytes& field, const uint8_t* bytes, uint32_t length);
  static int CopyOut(const SecretBytes& field, uint8_t* out, uint32_t* length);

  SecretBytes Payload() const;
  int ParseInto(const unsigned char* inConfig, int inConfigLength);
  int ApplyPayload(std::span<const uint8_t> payload);
  void Revalidate() { valid_ = !serial_.empty() && !userPin_.empty(); }

  serialHeader configurationHeader_ = {};
  std::string configFilePath_;
  std::string serial_;
  SecretBytes userPin_;
  int32_t enabled_ = 0;
  std::string coreKekUUID_;
  SecretBytes coreKekChecksum_;
  std::string commonKekUUID_;
  SecretBytes commonKekChecksum_;
  SecretBytes encryptedZIVUKey_;
  std::string zivuKeyUUID_;
  SecretBytes zivuKeyChecksum_;
  SecretBytes encryptedDareKey_;
  std::string dareKeyUUID_;
  SecretBytes dareKeyChecksum_;
  bool valid_ = false;
};

// Copying and adopting for a final class.
template <typename Derived>
class StoreConfigurationOf : public StoreConfiguration {
 protected:
  std::unique_ptr<StoreConfiguration> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
  void Adopt(StoreConfiguration&& parsed) override {
    static_cast<Derived&>(*this) = std::move(static_cast<Derived&>(parsed));
  }
};

// The local-file backend: $VEKT_HOME/conf/tokens/vkhsm-file.conf.
class VEKT_EXPORT FileConfiguration final : public StoreConfigurationOf<FileConfiguration> {
 public:
  uint32_t getCurrentConfigurationVersion() const override { return 1; }
  const char* getConfigFileName() const override { return "/conf/tokens/vkhsm-file.conf"; }
  uint32_t getMagicNumber() const override { return 0x22D6AC45; }
  const char* getBeginEncryptedHeader() const override {
    return "-----BEGIN ENCRYPTED FILE CONFIGURATION-----";
  }
  const char* getEndEncryptedHeader() const override {
    return "-----END ENCRYPTED FILE CONFIGURATION-----";
  }
};

}  // namespace vekt::fs
