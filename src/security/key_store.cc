/*
 * Loads server keys and hands them out. A load asks the installed hardware source first and goes
 * to the key file only when that source is disabled. A file entry is unsealed, parsed as a
 * protobuf and, like a hardware key, stored through `SetKey`. Readers share an immutable key, so
 * the mutex covers just the slot's pointer.
 */
#include "security/key_store.h"

#include <atomic>
#include <cerrno>

#include "proto/security.pb.h"
#include "security/key_file_codec.h"
#include "security/line_reader.h"
#include "security/security_log.h"
#include "trace/log.h"

namespace vekt::fs {
namespace {

// `kNumKeySlots` is written out in a header that does not see the enum's values; this stops the
// build when the two part.
static_assert(kNumKeySlots == ServerKeyTypeMax);

// Counts the NUL, so one read takes at most 255 characters; a longer entry would reach the decoder
// cut.
constexpr size_t MaxKeyFileEntrySize = 256;

std::atomic<HardwareKeySource*> hardwareKeySource{nullptr};

int ParseKeyEntry(std::string_view word, const char* keyFile, Key* key) {
  std::string bytes;
  if (int err = KeyFileCodec::DecodeDataFromKeyFile(word, &bytes)) {
    VEKT_SECURITY_LOG(0, "Failed to parse (decode phase) the KeyFile entry for file %s err %u\n",
                      keyFile, err);
    return EBADF;
  }
  if (!key->ParseFromString(bytes)) {
    VEKT_SECURITY_LOG(
        0, "Failed to parse (parse protobuf phase) the KeyFile entry for file %s err %u\n", keyFile,
        0);
    return EBADF;
  }
  return 0;
}

}  // namespace

void HardwareKeySource::Install(HardwareKeySource* source) { hardwareKeySource = source; }

int KeyStore::SetKeyFile(ServerKeyType keyType, const char* keyFile) {
  using enum HardwareKeySource::Result;
  if (!HasKeySlot(keyType)) return EINVAL;
  Key key;
  HardwareKeySource* source = hardwareKeySource;
  const auto result = source == nullptr ? kDisabled : source->GetZivuKey(key.mutable_key());
  if (result == kDisabled) return SetKeyFileInternal(keyType, keyFile);
  // A failed source does not fall back to the file, and the stored key stays as it was.
  if (result == kFailed) {
    VEKT_SECURITY_LOG(2, "Failed to obtain key from HSM. Check log for details\n");
    return EINVAL;
  }
  VEKT_LOG("Obtained ZIVU key from PKCS#11 %s store\n", result == kFromKmip ? "kmip" : "file");
  return SetKey(keyType, key);
}

int KeyStore::SetKeyFileInternal(ServerKeyType keyType, const char* keyFile) {
  if (!HasKeySlot(keyType)) return EINVAL;
  LineReader reader(MaxKeyFileEntrySize);
  if (int err = reader.Open(keyFile, /*logLevel=*/2)) return err;
  while (const auto words = reader.Next()) {
    if (words->empty()) continue;
    Key key;
    // The first line with a word decides: its other words are ignored, and a damaged entry ends
    // the load instead of trying the next line.
    if (int err = ParseKeyEntry(words->front(), keyFile, &key)) return err;
    VEKT_LOG("Obtained ZIVU key from %s\n", keyFile);
    return SetKey(keyType, key);
  }
  return reader.error();
}

int KeyStore::SetKey(ServerKeyType keyType, const Key& key) {
  if (!HasKeySlot(keyType)) return EINVAL;
  // Copied before the lock is taken. After the swap `copy` holds the old key and lets it go once
  // `lock`, declared later, has been released.
  auto copy = std::make_shared<const Key>(key);
  std::lock_guard lock(keyMutex_);
  keyInfo_[keyType].swap(copy);
  return 0;
}

int KeyStore::GetKey(ServerKeyType keyType, std::shared_ptr<const Key>* key) const {
  if (!HasKeySlot(keyType)) return EINVAL;
  std::lock_guard lock(keyMutex_);
  *key = keyInfo_[keyType];
  return *key != nullptr ? 0 : ENOENT;
}

int KeyStore::GetKey(ServerKeyType keyType, Key* key) const {
  std::shared_ptr<const Key> stored;
  if (int err = GetKey(keyType, &stored)) return err;
  *key = *stored;
  return 0;
}

bool KeyStore::HasKey(ServerKeyType keyType) const {
  std::shared_ptr<const Key> stored;
  return GetKey(keyType, &stored) == 0;
}

}  // namespace vekt::fs
