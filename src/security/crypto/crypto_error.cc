#include "security/crypto/crypto_error.h"

namespace vekt::fs {

int handleErrorsCrypto(const char* /*str*/, int err) { return err; }

}  // namespace vekt::fs
