#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "security/security_fwd.h"
#include "vekt/export.h"

namespace vekt::fs {

// A source of the metadata service's key that takes the place of key files.
class HardwareKeySource {
 public:
  enum class Result { kDisabled, kFailed, kFromKmip, kFromFile };

  // The source is asked on every `SetKeyFile` and must outlive its use. Null, the default, stands
  // for a disabled one.
  static void Install(HardwareKeySource* source);

  virtual Result GetZivuKey(std::string* key) = 0;

 protected:
  ~HardwareKeySource() = default;
};

// The keys with which a server seals and opens tickets, one per key type. Thread-safe. A key type
// without a slot gives EINVAL, and a failed load leaves the old key in place.
class VEKT_EXPORT KeyStore {
 public:
  // Takes the key from the hardware key source when that is enabled, else from the file.
  [[nodiscard]] int SetKeyFile(ServerKeyType keyType, const char* keyFile);
  // Takes the file's first entry. A file without one changes nothing and gives 0; a damaged entry
  // gives EBADF.
  [[nodiscard]] int SetKeyFileInternal(ServerKeyType keyType, const char* keyFile);

  [[nodiscard]] int SetKey(ServerKeyType keyType, const Key& key);
  // ENOENT for an empty slot.
  [[nodiscard]] int GetKey(ServerKeyType keyType, Key* key) const;
  // The same without copying the key, which stays valid when its slot is replaced.
  [[nodiscard]] int GetKey(ServerKeyType keyType, std::shared_ptr<const Key>* key) const;
  bool HasKey(ServerKeyType keyType) const;

 private:
  mutable std::mutex keyMutex_;  // Guards keyInfo_.
  std::array<std::shared_ptr<const Key>, kNumKeySlots> keyInfo_;
};

}  // namespace vekt::fs
