#include "hsm/kmip_configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/new_fd.h"
#include "base/unique_fd.h"
#include "hsm/encoding.h"
#include "hsm/hsm_log.h"

namespace vekt::fs {

// The messages of one PEM value; an empty writer message means it has no writer.
struct KMIPConfiguration::PemFamily {
  const char* getter;
  const char* nullLength;
  const char* reader;
  const char* missing;
  const char* unopenable;
  const char* shortRead;
  const char* writer;
  const char* unwritable;
  const char* writeFailed;
};

namespace {

constexpr size_t kMaxPemFile = 1 << 20;

}  // namespace

void KMIPConfiguration::setIp(const char* ips) {
  ipStr_ = ips == nullptr ? "" : ips;
  ipList_.clear();
  for (size_t at = 0;;) {
    const size_t comma = ipStr_.find(',', at);
    ipList_.push_back(trim_whitespace(ipStr_.substr(at, comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  currentIpIndex_ = 0;
}

void KMIPConfiguration::setIp(const uint8_t* ips, uint32_t length) {
  if (length == 0) return;
  const std::string text(reinterpret_cast<const char*>(ips), length);
  setIp(text.c_str());
}

std::string KMIPConfiguration::getIp(uint32_t index) const {
  return index < ipList_.size() ? ipList_[index] : "";
}

void KMIPConfiguration::removeIp() {
  if (ipList_.empty()) return;
  ipList_.clear();
  ipStr_.clear();
}

void KMIPConfiguration::setPort(const uint8_t* port, uint32_t length) {
  if (length == 0) return;
  const std::string_view text(reinterpret_cast<const char*>(port), length);
  port_ = text.substr(0, text.find('\0'));
}

void KMIPConfiguration::setKMIPVersion(const uint8_t* version, uint32_t length) {
  if (length == 0) return;
  uint32_t value = 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(length, 4); ++i)
    value |= uint32_t{version[i]} << (8 * i);
  kmipVersion_ = static_cast<kmip_version>(value);
}

void KMIPConfiguration::Keep(SecretBytes& field, const uint8_t* bytes, uint32_t length) {
  if (length == 0 || bytes == nullptr) return;
  field.Assign({bytes, length});
}

namespace {

constexpr KMIPConfiguration::PemFamily kCa = {
    "getCaCert",
    "CA certificate length cannot be NULL",
    "setCaCertFromFile",
    "KMIP CA certificate file %s does not exist",
    "Unable to open KMIP CA certificate file",
    "Error reading KMIP CA certificate: Expected %lu bytes, read %lu bytes",
    "writeCaCertToFile",
    "Unable to open KMIP CA certificate file for writing",
    "Error writing KMIP CA certificate to file %s"};
constexpr KMIPConfiguration::PemFamily kClientCert = {
    "getClientCert",
    "Client certificate length cannot be NULL",
    "setClientCertFromFile",
    "KMIP client certificate file %s does not exist",
    "Unable to open KMIP client certificate file",
    "Expected %lu bytes, read %lu bytes",
    "writeClientCertToFile",
    "Unable to open KMIP client certificate file for writing",
    "Error writing KMIP client certificate to file %s"};
constexpr KMIPConfiguration::PemFamily kClientKey = {
    "getClientKey",
    "Client key length cannot be NULL",
    "setClientKeyFromFile",
    "KMIP client key file %s does not exist",
    "Unable to open KMIP client key file",
    "Error reading client key: expected %lu bytes, read %lu bytes",
    "",
    "",
    ""};

#define FAMILY_LOG(function, ...) \
  vektHSMLog(true, true, HSM_LOG_ERROR, function, __FILE_NAME__, __LINE__, __VA_ARGS__)

}  // namespace

int KMIPConfiguration::Get(const PemFamily& family, const SecretBytes& field, uint8_t* bytes,
                           uint32_t* length) {
  if (length == nullptr) {
    FAMILY_LOG(family.getter, "%s", family.nullLength);
    return EINVAL;
  }
  if (bytes == nullptr) {
    *length = field.size();
    return 0;
  }
  if (*length < field.size()) {
    FAMILY_LOG(family.getter, "Buffer too small. Expected %u, actual %u", field.size(), *length);
    return EINVAL;
  }
  memset(bytes, 0, *length);
  if (!field.empty()) memcpy(bytes, field.data(), field.size());
  *length = field.size();
  return 0;
}

int KMIPConfiguration::getCaCert(uint8_t* bytes, uint32_t* length) const {
  return Get(kCa, caCert_, bytes, length);
}
int KMIPConfiguration::getClientCert(uint8_t* bytes, uint32_t* length) const {
  return Get(kClientCert, clientCert_, bytes, length);
}
int KMIPConfiguration::getClientKey(uint8_t* bytes, uint32_t* length) const {
  return Get(kClientKey, clientKey_, bytes, length);
}

int KMIPConfiguration::SetFromFile(const PemFamily& family, SecretBytes& field, const char* path) {
  struct stat status;
  if (path == nullptr || stat(path, &status) != 0) {
    FAMILY_LOG(family.reader, family.missing, path == nullptr ? "" : path);
    return -1;
  }
  UniqueFd fd;
  if (OpenRegularFile(path, &fd) != 0) {
    FAMILY_LOG(family.reader, "%s", family.unopenable);
    return -1;
  }
  const auto expected = static_cast<unsigned long>(status.st_size);
  if (expected > kMaxPemFile) {
    FAMILY_LOG(family.reader, family.shortRead, expected, 0UL);
    return -1;
  }
  SecretBytes contents(expected);
  unsigned long done = 0;
  while (done < expected) {
    const ssize_t got = read(fd.get(), contents.data() + done, expected - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += got;
  }
  if (done < expected) {
    FAMILY_LOG(family.reader, family.shortRead, expected, done);
    return -1;
  }
  Keep(field, contents.data(), contents.size());
  return 0;
}

int KMIPConfiguration::setCaCertFromFile(const char* path) {
  return SetFromFile(kCa, caCert_, path);
}
int KMIPConfiguration::setClientCertFromFile(const char* path) {
  return SetFromFile(kClientCert, clientCert_, path);
}
int KMIPConfiguration::setClientKeyFromFile(const char* path) {
  return SetFromFile(kClientKey, clientKey_, path);
}

int KMIPConfiguration::WriteToFile(const PemFamily& family, const SecretBytes& field,
                                   const char* path) {
  if (field.empty()) return ENOENT;
  const UniqueFd fd(OpenAboveStdio(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd) {
    FAMILY_LOG(family.writer, "%s", family.unwritable);
    return -1;
  }
  int result = 0;
  if (WriteAll(fd.get(), field.view()) != 0 || fsync(fd.get()) != 0) {
    FAMILY_LOG(family.writer, family.writeFailed, path);
    result = EIO;
  }
  if (&family == &kClientCert) {
    FAMILY_LOG(family.writer, "Wrote %u bytes to client certificate file %s", field.size(), path);
  }
  return result;
}

int KMIPConfiguration::writeCaCertToFile(const char* path) const {
  return WriteToFile(kCa, caCert_, path);
}
int KMIPConfiguration::writeClientCertToFile(const char* path) const {
  return WriteToFile(kClientCert, clientCert_, path);
}

std::span<const StoreConfiguration::Record> KMIPConfiguration::Records() const {
  using K = KMIPConfiguration;
  using C = StoreConfiguration;
  using Data = std::span<const uint8_t>;
  static const std::vector<Record> kRecords = [] {
    std::vector<Record> records = {
        {DATA_IP, [](const C& c, std::string* d) { d->append(static_cast<const K&>(c).ipStr_); },
         [](C& c, Data d) { return static_cast<K&>(c).setIp(d.data(), d.size()), 0; }},
        {DATA_PORT, [](const C& c, std::string* d) { d->append(static_cast<const K&>(c).port_); },
         [](C& c, Data d) { return static_cast<K&>(c).setPort(d.data(), d.size()), 0; }},
        {DATA_CACERT,
         [](const C& c, std::string* d) { d->append(static_cast<const K&>(c).caCert_.view()); },
         [](C& c, Data d) { return static_cast<K&>(c).setCaCert(d.data(), d.size()), 0; }},
        {DATA_CLIENTCERT,
         [](const C& c, std::string* d) { d->append(static_cast<const K&>(c).clientCert_.view()); },
         [](C& c, Data d) { return static_cast<K&>(c).setClientCert(d.data(), d.size()), 0; }},
        {DATA_CLIENTKEY,
         [](const C& c, std::string* d) { d->append(static_cast<const K&>(c).clientKey_.view()); },
         [](C& c, Data d) { return static_cast<K&>(c).setClientKey(d.data(), d.size()), 0; }},
        {DATA_KMIP_VERSION,
         [](const C& c, std::string* d) {
           const uint32_t version = static_cast<const K&>(c).kmipVersion_;
           for (int shift = 0; shift < 32; shift += 8)
             d->push_back(static_cast<char>(version >> shift));
         },
         [](C& c, Data d) {
           if (d.size() > 4) return EINVAL;
           static_cast<K&>(c).setKMIPVersion(d.data(), d.size());
           return 0;
         }},
    };
    const std::span<const Record> common = CommonRecords();
    records.insert(records.end(), common.begin(), common.end());
    return records;
  }();
  return kRecords;
}

}  // namespace vekt::fs
