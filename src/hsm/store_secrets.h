#pragma once

// The two fixed secrets that the key store shares with the programs that set it up. Both have
// public defaults, so the files they protect must stay private (mode 0600).

#include "hsm/secret_bytes.h"

namespace vekt::fs {

inline constexpr int kStorePassPhraseSize = 16;
inline constexpr int kKeyFileKeySize = 32;

// $VEKT_HSM_STORE_PASSPHRASE, 16 characters, else the default "vekt.hsm.store.1". EINVAL for a
// setting of another length.
[[nodiscard]] int GetStorePassPhrase(SecretBytes* passPhrase);

// $VEKT_HSM_KEY_FILE_KEY, 64 hexadecimal digits, else the 32 characters of the default
// "vekt.hsm.zivu-key-file.key.v1..." EINVAL for a malformed setting.
[[nodiscard]] int GetKeyFileKey(SecretBytes* key);

}  // namespace vekt::fs
