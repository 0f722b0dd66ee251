#pragma once

// The token interface, and the attributes that the key store's own KMIP module gives a meaning.

#include <p11-kit/pkcs11.h>

namespace vekt::fs {

inline constexpr CK_ATTRIBUTE_TYPE CKA_SERVER_IP_ADDRESS = CKA_VENDOR_DEFINED + 0x534F;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SERVER_ACTIVE_CHECK = CKA_VENDOR_DEFINED + 0x5350;
inline constexpr CK_ATTRIBUTE_TYPE CKA_REKEY_UUID = CKA_VENDOR_DEFINED + 0x5351;

}  // namespace vekt::fs
