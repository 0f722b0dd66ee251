/*
 * Seals a key store configuration into a text file and reads it back. Writing goes from Payload,
 * which lays out the records, through serializeToArray, which seals PIN and payload, to
 * hexadecimal lines that replace the file. Reading undoes this through parseFromArray, ParseInto
 * and ApplyPayload. The serial salts both keys but is not stored, so before a read it must be set
 * to the value used for writing; the PIN comes out of the file itself. Parsing works on a clone,
 * so a failed read leaves the configured values as they were.
 */
#include "hsm/store_configuration.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/new_fd.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "hsm/encoding.h"
#include "hsm/hsm_log.h"
#include "hsm/seal.h"
#include "hsm/store_secrets.h"
#include "security/crypto/aes.h"

namespace vekt::fs {
namespace {

// 40 bytes make 80 digits, and with the newline 81 characters, so a line written here is read back
// as exactly one piece. Raising this value alone would make the reader split lines.
constexpr size_t kHexBytesPerLine = 40;
constexpr size_t kMaxLinePiece = 81;
constexpr int kDerivedKeySize = 32;

// Lowest byte first whatever the host's byte order: 4102 (0x1006) is appended as 06 10 00 00.
// ReadUint32 is the inverse.
void AppendUint32(std::string* out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

// Reads byte by byte, so `at` needs no alignment; the caller makes sure that 4 bytes are there.
// Each byte is widened before its shift, which keeps the top one out of signed arithmetic.
uint32_t ReadUint32(const unsigned char* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

void AppendBytes(std::string* out, const SecretBytes& bytes) { out->append(bytes.view()); }

// A key derived from `secret` with the token's serial as salt.
int DeriveKey(std::string_view secret, const std::string& serial, SecretBytes* key) {
  *key = SecretBytes(kDerivedKeySize);
  // The same secret with another serial gives another key, so a file sealed under one serial does
  // not open under another.
  return getAESKeyFromPassword(secret.data(), static_cast<int>(secret.size()), serial.c_str(),
                               key->data(), kDerivedKeySize);
}

// Syncs the directory that holds `path`, so that a rename in it survives a crash.
int SyncDirectoryOf(const std::string& path) {
  // dirname may write into its argument, so it gets a copy and `path` stays whole.
  std::string copy = path;
  const UniqueFd dir(OpenAboveStdio(dirname(copy.data()), O_RDONLY | O_DIRECTORY));
  if (!dir) return errno;
  return fsync(dir.get()) == 0 ? 0 : errno;
}

}  // namespace

StoreConfiguration::~StoreConfiguration() = default;

void StoreConfiguration::SetText(std::string& field, const char* text) {
  if (text == nullptr) {
    field.clear();
  } else {
    field = text;
  }
}

// With length 0 the old text stays, unlike in Set, where it empties the field. A UUID record
// without data therefore keeps the UUID the object held, while a checksum record without data
// removes the checksum.
void StoreConfiguration::SetText(std::string& field, const uint8_t* bytes, uint32_t length) {
  if (length == 0) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes), length);
  field = text.substr(0, text.find('\0'));
}

void StoreConfiguration::Set(SecretBytes& field, const uint8_t* bytes, uint32_t length) {
  if (length == 0 || bytes == nullptr) {
    field.Clear();
  } else {
    field.Assign({bytes, length});
  }
}

// `length` is the capacity going in and the value's size coming out. On EINVAL it is left alone,
// so the size needed has to come from the matching length getter. An absent value succeeds with
// length 0, but `out` must still not be null.
int StoreConfiguration::CopyOut(const SecretBytes& field, uint8_t* out, uint32_t* length) {
  if (out == nullptr || length == nullptr || *length < field.size()) return EINVAL;
  *length = field.size();
  if (!field.empty()) memcpy(out, field.data(), field.size());
  return 0;
}

void StoreConfiguration::setSerial(const char* serial) {
  SetText(serial_, serial);
  Revalidate();
}

// A null PIN counts as an empty one, which makes the configuration invalid until a PIN is set
// again.
void StoreConfiguration::setUserPin(const char* pin) {
  userPin_ = SecretBytes(std::string_view(pin == nullptr ? "" : pin));
  Revalidate();
}

void StoreConfiguration::setEnabled(const uint8_t* enabled, uint32_t enabledLength) {
  if (enabledLength == 0) return;
  // Missing high bytes count as zero: the single byte 01 gives 1, and 00 01 gives 256. Bytes after
  // the fourth are ignored here, though the record table refuses such data before it calls this.
  uint8_t bytes[4] = {};
  memcpy(bytes, enabled, std::min<uint32_t>(enabledLength, 4));
  enabled_ = static_cast<int32_t>(ReadUint32(bytes));
}

std::span<const StoreConfiguration::Record> StoreConfiguration::CommonRecords() {
  using C = StoreConfiguration;
  using Data = std::span<const uint8_t>;
  // The lambdas capture nothing, so they convert to plain function pointers, and the table is
  // static, so the returned span stays valid. A new entry is enough to have a value counted,
  // written and parsed; it also raises the minimum length that parseFromArray demands. The setters
  // return nothing, hence the comma form that yields 0.
  static constexpr Record kRecords[] = {
      {DATA_ENABLE, [](const C& c, std::string* d) { AppendUint32(d, c.enabled_); },
       [](C& c, Data d) {
         // The one refusal in this table: the other entries take data of any length.
         if (d.size() > 4) return EINVAL;
         c.setEnabled(d.data(), d.size());
         return 0;
       }},
      {DATA_CORE_KEK_UUID, [](const C& c, std::string* d) { d->append(c.coreKekUUID_); },
       [](C& c, Data d) { return c.setCoreKekUUID(d.data(), d.size()), 0; }},
      {DATA_CORE_KEK_CHECKSUM,
       [](const C& c, std::string* d) { AppendBytes(d, c.coreKekChecksum_); },
       [](C& c, Data d) { return c.setCoreKekChecksum(d.data(), d.size()), 0; }},
      {DATA_COMMON_KEK_UUID, [](const C& c, std::string* d) { d->append(c.commonKekUUID_); },
       [](C& c, Data d) { return c.setCommonKekUUID(d.data(), d.size()), 0; }},
      {DATA_COMMON_KEK_CHECKSUM,
       [](const C& c, std::string* d) { AppendBytes(d, c.commonKekChecksum_); },
       [](C& c, Data d) { return c.setCommonKekChecksum(d.data(), d.size()), 0; }},
      {DATA_ENCRYPTED_ZIVU_KEY,
       [](const C& c, std::string* d) { AppendBytes(d, c.encryptedZIVUKey_); },
       [](C& c, Data d) { return c.setEncryptedZIVUKey(d.data(), d.size()), 0; }},
      {DATA_ZIVU_KEY_UUID, [](const C& c, std::string* d) { d->append(c.zivuKeyUUID_); },
       [](C& c, Data d) { return c.setZivuKeyUUID(d.data(), d.size()), 0; }},
      {DATA_ZIVU_KEY_CHECKSUM,
       [](const C& c, std::string* d) { AppendBytes(d, c.zivuKeyChecksum_); },
       [](C& c, Data d) { return c.setZivuKeyChecksum(d.data(), d.size()), 0; }},
      {DATA_ENCRYPTED_DARE_KEY,
       [](const C& c, std::string* d) { AppendBytes(d, c.encryptedDareKey_); },
       [](C& c, Data d) { return c.setEncryptedDareKey(d.data(), d.size()), 0; }},
      {DATA_DARE_KEY_UUID, [](const C& c, std::string* d) { d->append(c.dareKeyUUID_); },
       [](C& c, Data d) { return c.setDareKeyUUID(d.data(), d.size()), 0; }},
      {DATA_DARE_KEY_CHECKSUM,
       [](const C& c, std::string* d) { AppendBytes(d, c.dareKeyChecksum_); },
       [](C& c, Data d) { return c.setDareKeyChecksum(d.data(), d.size()), 0; }},
  };
  return kRecords;
}

// Payload, the record count and ApplyPayload all go through this virtual call, so an override
// changes writing and parsing together.
std::span<const StoreConfiguration::Record> StoreConfiguration::Records() const {
  return CommonRecords();
}

// Leaves 12 zero bytes at the front, appends the records and fills in the header last, when the
// total is known. With the common records, the 4-byte enabled flag and all other values empty, the
// length is 12 + 11 * 8 + 4 = 104; it counts the header too. Values that are absent still get a
// record of length 0.
SecretBytes StoreConfiguration::Payload() const {
  std::string payload(sizeof(serialHeader), '\0');
  std::string data;
  for (const Record& record : Records()) {
    data.clear();
    record.append(*this, &data);
    AppendUint32(&payload, static_cast<uint32_t>(data.size()));
    AppendUint32(&payload, record.type);
    payload += data;
    // `data` may have held key material, so it is wiped after each record and not just once at the
    // end.
    WipeString(data);
  }
  const serialHeader header = {static_cast<uint32_t>(payload.size()),
                               getCurrentConfigurationVersion(), getMagicNumber()};
  std::string head;
  AppendUint32(&head, header.length);
  AppendUint32(&head, header.version);
  AppendUint32(&head, header.magic);
  // Replaces 12 bytes by 12, so the length already put into the header stays true.
  payload.replace(0, head.size(), head);
  // The copy must come before the wipe, which destroys the source.
  SecretBytes bytes(payload);
  WipeString(payload);
  return bytes;
}

// Builds the whole payload just to measure it, so the result cannot drift from what is written, at
// the price of a full pass for each call.
int StoreConfiguration::getPlaintextConfigLength() const {
  return static_cast<int>(Payload().size());
}

size_t StoreConfiguration::getNumDataHeader() const { return Records().size(); }

// The 8 stands for the two length fields. An 8-character PIN and a payload of 104 bytes give 8 +
// (8 + 32) + (104 + 32) = 184.
int StoreConfiguration::getSerializedLength() const {
  return 8 + static_cast<int>(userPin_.size()) + kGcmOverhead + getPlaintextConfigLength() +
         kGcmOverhead;
}

// Fills `outConfig` front to back. With an 8-byte PIN, E1 = 40 is at offset 0, the sealed PIN at
// 4, E2 = 136 at 44 and the sealed payload at 48, ending at 184. After a failure the buffer may be
// partly filled and must not be used.
int StoreConfiguration::serializeToArray(unsigned char* outConfig, int* length) const {
  // Valid means that serial and PIN are both set; the first salts both keys and the second is the
  // secret behind the payload key.
  if (!valid_) {
    HSM_LOG(ERROR, "Invalid file configuration, cannot serialize");
    return EIO;
  }
  SecretBytes passPhrase;
  SecretBytes pinKey;
  int err = GetStorePassPhrase(&passPhrase);
  if (err == 0) err = DeriveKey(passPhrase.view(), serial_, &pinKey);
  if (err != 0) {
    HSM_LOG(ERROR, "Cannot get user PIN key");
    return err;
  }
  // Goes in as the room for the sealed PIN and comes back as its length. E1 and the offsets after
  // it use the returned value, which is why E1 is written only after the encryption.
  uint32_t sealedPinLength = gcm_get_encrypted_buffer_length(userPin_.size());
  err =
      gcm_encrypt(userPin_.data(), userPin_.size(), pinKey.data(), outConfig + 4, &sealedPinLength);
  if (err != 0) {
    HSM_LOG(ERROR, "Cannot encrypt user PIN");
    return err;
  }
  std::string e1;
  AppendUint32(&e1, sealedPinLength);
  memcpy(outConfig, e1.data(), 4);

  const SecretBytes payload = Payload();
  // Optional: writeConfigFile passes null because it sized the buffer itself. It is set before the
  // payload is sealed, so only the return value tells success.
  if (length != nullptr) *length = getSerializedLength();
  SecretBytes payloadKey;
  if ((err = DeriveKey(userPin_.view(), serial_, &payloadKey)) != 0) {
    HSM_LOG(ERROR, "Cannot get payload key");
    return err;
  }
  const uint32_t expected = gcm_get_encrypted_buffer_length(payload.size());
  uint32_t sealedLength = expected;
  // Skips E1, the sealed PIN and E2, whose 4 bytes are filled in once the sealed length is known.
  unsigned char* sealed = outConfig + 8 + sealedPinLength;
  if ((err = gcm_encrypt(payload.data(), payload.size(), payloadKey.data(), sealed,
                         &sealedLength)) != 0) {
    HSM_LOG(ERROR, "Cannot encrypt payload, expected %d, got %d", static_cast<int>(expected),
            static_cast<int>(sealedLength));
    return err;
  }
  std::string e2;
  AppendUint32(&e2, sealedLength);
  memcpy(outConfig + 4 + sealedPinLength, e2.data(), 4);
  return 0;
}

int StoreConfiguration::parseFromArray(const unsigned char* inConfig, int inConfigLength) {
  // A floor taken from the unsealed layout: 12 + 8 * 11 = 100 bytes for the common records. It
  // also turns away negative lengths, so ParseInto can convert the length to unsigned and read E1
  // without a further test.
  const auto minimum = static_cast<int>(sizeof(serialHeader) + 8 * getNumDataHeader());
  if (inConfig == nullptr || inConfigLength < minimum) {
    HSM_LOG(ERROR, "Invalid configuration length, expected minimum %u, obtained %u",
            static_cast<unsigned>(minimum), static_cast<unsigned>(inConfigLength));
    return EINVAL;
  }
  // The clone brings along the serial needed for the keys and the values that the input may lack.
  // Only a complete parse is adopted; on an error the half-changed clone is simply dropped.
  std::unique_ptr<StoreConfiguration> scratch = Clone();
  if (int err = scratch->ParseInto(inConfig, inConfigLength)) return err;
  Adopt(std::move(*scratch));
  return 0;
}

// Changes the object as it goes, so it must run on a clone. The order is fixed: the pass phrase
// opens the PIN, the PIN opens the payload, and E2 can be found only once E1 is known.
int StoreConfiguration::ParseInto(const unsigned char* inConfig, int inConfigLength) {
  const auto size = static_cast<uint64_t>(inConfigLength);
  SecretBytes passPhrase;
  SecretBytes pinKey;
  int err = GetStorePassPhrase(&passPhrase);
  if (err == 0) err = DeriveKey(passPhrase.view(), serial_, &pinKey);
  if (err != 0) {
    HSM_LOG(ERROR, "Cannot derive AES user pin key");
    return err;
  }
  const uint32_t e1 = ReadUint32(inConfig);
  // The 8 covers both length fields, so this also proves that E2 can be read at 4 + e1. The sum is
  // taken in 64 bits: in 32 bits an e1 of 0xFFFFFFFC would wrap to 4 and pass.
  if (8 + uint64_t{e1} > size) {
    HSM_LOG(ERROR, "Sealed user PIN of %u bytes runs past the configuration's %d",
            static_cast<unsigned>(e1), inConfigLength);
    return EINVAL;
  }
  SecretBytes pin(gcm_get_plaintext_buffer_length(e1) + 1);
  uint32_t pinLength = pin.size();
  if ((err = gcm_decrypt(inConfig + 4, e1, pinKey.data(), pin.data(), &pinLength)) != 0) {
    HSM_LOG(ERROR, "Cannot decrypt user PIN");
    return err;
  }
  // Cuts the buffer to the length that decryption reported, so that no spare bytes enter the
  // payload key derived below.
  pin.Resize(pinLength);
  userPin_ = SecretBytes(pin.Text());
  Revalidate();

  const uint32_t e2 = ReadUint32(inConfig + 4 + e1);
  // Checks E2 against what is left after the PIN. For 184 bytes with e1 = 40, an e2 of 136 just
  // fits and 137 is refused.
  if (8 + uint64_t{e1} + e2 > size) {
    HSM_LOG(ERROR, "Sealed payload of %u bytes runs past the configuration's %d",
            static_cast<unsigned>(e2), inConfigLength);
    return EINVAL;
  }
  SecretBytes payloadKey;
  // Uses the PIN just decrypted, not one the object held before, so a caller need not know the PIN
  // to read a file.
  if ((err = DeriveKey(pin.view(), serial_, &payloadKey)) != 0) {
    HSM_LOG(ERROR, "Cannot get payload key");
    return err;
  }
  SecretBytes payload(gcm_get_plaintext_buffer_length(e2));
  uint32_t payloadLength = payload.size();
  if ((err = gcm_decrypt(inConfig + 8 + e1, e2, payloadKey.data(), payload.data(),
                         &payloadLength)) != 0) {
    HSM_LOG(ERROR, "Decryption of configuration payload failed");
    return err;
  }
  // ApplyPayload takes its bounds from the size of this span, so it must be the decrypted length
  // and not the buffer's.
  payload.Resize(payloadLength);
  return ApplyPayload(payload.span());
}

// Checks the header and then walks the records, applying them in the order found. Records before a
// bad one have already been applied when it fails, which is harmless only because this works on
// the clone.
int StoreConfiguration::ApplyPayload(std::span<const uint8_t> payload) {
  if (payload.size() < sizeof(serialHeader)) {
    HSM_LOG(ERROR, "Corrupted configuration file");
    return EIO;
  }
  configurationHeader_ = {ReadUint32(payload.data()), ReadUint32(payload.data() + 4),
                          ReadUint32(payload.data() + 8)};
  // The magic number belongs to the class, so a payload written by a class with another number
  // stops here before any record is read.
  if (configurationHeader_.magic != getMagicNumber()) {
    HSM_LOG(ERROR, "Corrupted configuration file");
    return EIO;
  }
  // Only an equal version is accepted, older and newer ones being refused alike; raising a class's
  // version makes its existing files unreadable.
  if (configurationHeader_.version != getCurrentConfigurationVersion()) {
    HSM_LOG(ERROR, "Corrupted configuration. Expected version %d, found %d",
            static_cast<int>(getCurrentConfigurationVersion()),
            static_cast<int>(configurationHeader_.version));
    return EIO;
  }
  const std::span<const Record> records = Records();
  // Each turn moves on by at least the 8-byte record header, so the loop ends even with empty
  // records. An enabled record at 12 has its data at 20, and the next record starts at 24.
  for (size_t offset = sizeof(serialHeader); offset < payload.size();) {
    if (payload.size() - offset < sizeof(dataHeader)) {
      HSM_LOG(ERROR, "Record header at %zu runs past the payload's %zu bytes", offset,
              payload.size());
      return EINVAL;
    }
    const uint32_t dataLength = ReadUint32(payload.data() + offset);
    const uint32_t dataType = ReadUint32(payload.data() + offset + 4);
    offset += sizeof(dataHeader);
    // Compared with what is left instead of adding to offset, so a huge length cannot wrap. Offset
    // never exceeds the payload's size, so the subtraction cannot wrap either.
    if (dataLength > payload.size() - offset) {
      HSM_LOG(ERROR, "Record %u of %u bytes runs past the payload", static_cast<unsigned>(dataType),
              static_cast<unsigned>(dataLength));
      return EINVAL;
    }
    // A type that no entry knows is passed over without an error. A type that occurs twice is
    // applied twice, so later data replaces earlier data.
    for (const Record& record : records) {
      if (record.type != dataType) continue;
      if (record.apply(*this, payload.subspan(offset, dataLength)) != 0) {
        HSM_LOG(ERROR, "Record %u of %u bytes is malformed", static_cast<unsigned>(dataType),
                static_cast<unsigned>(dataLength));
        return EINVAL;
      }
      break;
    }
    offset += dataLength;
  }
  return 0;
}

void StoreConfiguration::setConfigFilePath() {
  configFilePath_ = VektHomePath(getConfigFileName());
}

int StoreConfiguration::readConfigFile() {
  setConfigFilePath();
  struct stat status;
  // A file that is not there gives -1 without a log entry, unlike the failures below.
  if (stat(configFilePath_.c_str(), &status) != 0) return -1;
  std::string contents;
  if (int err = ReadSmallFile(configFilePath_, &contents, kMaxStoreFileSize)) {
    if (err == EFBIG) {
      HSM_LOG(ERROR, "Configuration file %s is larger than %zu bytes", configFilePath_.c_str(),
              kMaxStoreFileSize);
    } else {
      HSM_LOG(ERROR, "Unable to open configuration file");
    }
    return -1;
  }

  // Two digits make one byte, so half of the text is enough for all decoded data, the markers'
  // share being spare. The size is fixed before the loop, which only tracks how much is filled.
  std::string decoded(contents.size() / 2 + 1, '\0');
  uint32_t decodedLength = 0;
  bool expectBegin = true;
  const std::string_view begin = getBeginEncryptedHeader();
  const std::string_view end = getEndEncryptedHeader();
  // Lines are taken in pieces of at most 81 characters, as a reader with an 82-byte line would.
  for (size_t at = 0; at < contents.size();) {
    const size_t feed = contents.find('\n', at);
    const size_t lineEnd = feed == std::string::npos ? contents.size() : feed + 1;
    // A piece ends after its newline, after 81 characters or at the end of the text, whichever
    // comes first. It holds at least one character, so looking at its first and last below is
    // valid.
    const size_t pieceEnd = std::min(lineEnd, at + kMaxLinePiece);
    std::string piece = contents.substr(at, pieceEnd - at);
    at = pieceEnd;
    if (piece[0] == '\0') continue;
    if (piece.back() == '\n') piece.pop_back();
    // The conversion gets a C string and would stop at a zero byte anyway; cutting here makes the
    // marker comparisons see the same text.
    piece = piece.substr(0, piece.find('\0'));
    if (expectBegin) {
      // The first piece that does not start with a zero byte must begin with the marker, so even a
      // blank line before it is refused. Text after the marker is tolerated here, while the end
      // marker has to match exactly.
      if (piece.compare(0, begin.size(), begin) != 0) {
        HSM_LOG(ERROR, "Corrupted configuration file");
        return -1;
      }
      expectBegin = false;
      continue;
    }
    if (piece == end) break;
    // Goes in as the space left and comes back as the number of bytes decoded, which then moves
    // the write position.
    uint32_t room = static_cast<uint32_t>(decoded.size()) - decodedLength;
    if (hexadecimalToBinary(piece.c_str(),
                            reinterpret_cast<uint8_t*>(decoded.data()) + decodedLength,
                            &room) != 0) {
      HSM_LOG(ERROR, "Unable to convert hex to binary. Configurations may be corrupted");
      return -1;
    }
    decodedLength += room;
  }
  const int err = parseFromArray(reinterpret_cast<const unsigned char*>(decoded.data()),
                                 static_cast<int>(decodedLength));
  // Wiped before the result is looked at, so that success and failure both clear it.
  WipeString(decoded);
  if (err != 0) {
    HSM_LOG(ERROR, "Error parsing configuration file");
    return -1;
  }
  Revalidate();
  return 0;
}

// Sealing, conversion and the owner lookup all come before the first change on disk, so a failure
// in any of them leaves the directory untouched.
int StoreConfiguration::writeConfigFile() {
  setConfigFilePath();
  const int size = getSerializedLength();
  std::string serialized(size, '\0');
  if (serializeToArray(reinterpret_cast<unsigned char*>(serialized.data()), nullptr) != 0) {
    return -1;
  }
  std::string text = std::string(getBeginEncryptedHeader()) + "\n";
  char line[2 * kHexBytesPerLine + 1];
  // 184 sealed bytes become four lines of 80 digits and a last one of 48. `capacity` returns the
  // number of digits, which is what gets appended.
  for (size_t at = 0; at < serialized.size(); at += kHexBytesPerLine) {
    const size_t count = std::min(kHexBytesPerLine, serialized.size() - at);
    uint32_t capacity = sizeof line;
    if (binaryToHexadecimal(reinterpret_cast<const uint8_t*>(serialized.data()) + at,
                            static_cast<int>(count), line, &capacity) != 0) {
      HSM_LOG(ERROR, "Invalid arguments: cannot convert to hexadecimal format for writing");
      return -1;
    }
    text.append(line, capacity).push_back('\n');
  }
  text.append(getEndEncryptedHeader()).push_back('\n');

  uint32_t uid = 0;
  uint32_t gid = 0;
  if (get_vekt_uid_and_gid(&uid, &gid) != 0) {
    HSM_LOG(ERROR, "Cannot get UID and/or GID of vekt cluster administrator");
    return -1;
  }
  HSM_LOG(INFO, "Obtained vekt UID %d, GID %d", static_cast<int>(uid), static_cast<int>(gid));

  // A second name for the old file, kept until the new one is safely in place.
  std::string backup;
  if (access(configFilePath_.c_str(), R_OK) == 0) {
    // link refuses a name that exists, so a temporary file is created to find a free name and
    // removed again before the link is made. If this fails, the write goes on without a backup.
    std::string name = configFilePath_ + ".XXXXXX";
    const UniqueFd reserved(TempFileAboveStdio(name.data()));
    if (!reserved || unlink(name.c_str()) != 0 ||
        link(configFilePath_.c_str(), name.c_str()) != 0) {
      HSM_LOG(ERROR, "Unable to generate temporary file name for configuration, err=%d", errno);
    } else {
      backup = name;
    }
  }
  const auto dropBackup = [&] {
    if (!backup.empty()) unlink(backup.c_str());
  };

  bool ownerFailed = false;
  // The owner is changed on the temporary file, so if chown fails the configuration in place is
  // still the old one. The flag lets the log tell this failure from the others.
  const int err = ReplaceFile(configFilePath_, text, 0600, [&](const std::string& tempPath) {
    if (chown(tempPath.c_str(), uid, gid) == 0) return 0;
    ownerFailed = true;
    return errno;
  });
  if (err != 0) {
    if (ownerFailed) {
      HSM_LOG(ERROR, "Unable to set UID and GID of configuration %s to vekt user %d:%d",
              configFilePath_.c_str(), static_cast<int>(uid), static_cast<int>(gid));
    } else {
      HSM_LOG(ERROR, "Unable to open configuration file %s for writing", configFilePath_.c_str());
      HSM_LOG(ERROR, "Writing %s failed: %s", configFilePath_.c_str(), ErrnoText(err).c_str());
    }
    // The old file still has its own name here, so the second one is not needed.
    dropBackup();
    return -1;
  }
  // The new file is already in place, but its rename might not survive a crash. The backup, if one
  // was made, therefore stays and the log names it.
  if (int syncErr = SyncDirectoryOf(configFilePath_)) {
    HSM_LOG(ERROR, "Unable to sync the directory of configuration %s, err=%d; kept %s",
            configFilePath_.c_str(), syncErr, backup.c_str());
    return -1;
  }
  HSM_LOG(INFO, "Successfully set ownership of %s to Vekt administrator (%d:%d)",
          configFilePath_.c_str(), static_cast<int>(uid), static_cast<int>(gid));
  HSM_LOG(INFO, "Successfully set permission of configuration %s to 0600", configFilePath_.c_str());
  // Only now, with the directory synced, can the old contents go.
  dropBackup();
  return 0;
}

}  // namespace vekt::fs
