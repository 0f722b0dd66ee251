#pragma once

// The KMIP backend's store configuration, $VEKT_HOME/conf/tokens/vkhsm.conf: the common values
// and what reaching a KMIP server takes (addresses, port, CA chain, client certificate and key,
// protocol version). Its six records come before the common ones. One thread at a time.

#include <string>
#include <vector>

#include "hsm/store_configuration.h"

namespace vekt::fs {

enum kmip_version : uint32_t {
  KMIP_1_0 = 0,
  KMIP_1_1 = 1,
  KMIP_1_2 = 2,
  KMIP_1_3 = 3,
  KMIP_1_4 = 4,
  KMIP_2_0 = 5,
};

class VEKT_EXPORT KMIPConfiguration final : public StoreConfigurationOf<KMIPConfiguration> {
 public:
  uint32_t getCurrentConfigurationVersion() const override { return 1; }
  const char* getConfigFileName() const override { return "/conf/tokens/vkhsm.conf"; }
  uint32_t getMagicNumber() const override { return 0x348F2791; }
  const char* getBeginEncryptedHeader() const override {
    return "-----BEGIN ENCRYPTED KMIP CONFIGURATION-----";
  }
  const char* getEndEncryptedHeader() const override {
    return "-----END ENCRYPTED KMIP CONFIGURATION-----";
  }

  // The text verbatim; the list is its comma-separated pieces, trimmed, empty ones included.
  void setIp(const char* ips);
  void setIp(const uint8_t* ips, uint32_t length);
  // Empty past the end of the list.
  std::string getIp(uint32_t index) const;
  void removeIp();
  const std::string& getIpStr() const { return ipStr_; }
  size_t getNumIps() const { return ipList_.size(); }

  void setPort(const uint8_t* port, uint32_t length);
  const std::string& getPort() const { return port_; }

  // PEM texts. A setter with length 0 keeps the stored value. A getter with a null buffer gives
  // the length; else EINVAL for too small a capacity, or the value and zeros after it.
  void setCaCert(const uint8_t* bytes, uint32_t length) { Keep(caCert_, bytes, length); }
  void setClientCert(const uint8_t* bytes, uint32_t length) { Keep(clientCert_, bytes, length); }
  void setClientKey(const uint8_t* bytes, uint32_t length) { Keep(clientKey_, bytes, length); }
  int getCaCert(uint8_t* bytes, uint32_t* length) const;
  int getClientCert(uint8_t* bytes, uint32_t* length) const;
  int getClientKey(uint8_t* bytes, uint32_t* length) const;
  void removeCaCert() { caCert_.Clear(); }
  void removeClientCert() { clientCert_.Clear(); }
  void removeClientKey() { clientKey_.Clear(); }
  // 0, or -1 with the stored value unchanged.
  int setCaCertFromFile(const char* path);
  int setClientCertFromFile(const char* path);
  int setClientKeyFromFile(const char* path);
  // 0; ENOENT with nothing stored; -1 when the file cannot be opened; EIO when writing fails.
  int writeCaCertToFile(const char* path) const;
  int writeClientCertToFile(const char* path) const;

  // 1 to 4 bytes, little-endian.
  void setKMIPVersion(const uint8_t* version, uint32_t length);
  void setKMIPVersion(kmip_version version) { kmipVersion_ = version; }
  kmip_version getKMIPVersion() const { return kmipVersion_; }

 protected:
  std::span<const Record> Records() const override;

 public:
  struct PemFamily;

 private:
  static void Keep(SecretBytes& field, const uint8_t* bytes, uint32_t length);
  static int Get(const PemFamily& family, const SecretBytes& field, uint8_t* bytes,
                 uint32_t* length);
  int SetFromFile(const PemFamily& family, SecretBytes& field, const char* path);
  static int WriteToFile(const PemFamily& family, const SecretBytes& field, const char* path);

  std::string ipStr_;
  std::vector<std::string> ipList_;
  uint32_t currentIpIndex_ = 0;
  std::string port_ = "5696";
  SecretBytes caCert_;
  SecretBytes clientCert_;
  SecretBytes clientKey_;
  kmip_version kmipVersion_ = KMIP_1_1;
};

}  // namespace vekt::fs
