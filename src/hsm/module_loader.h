#pragma once

// Finds and opens the token interface's module: the first vendor module under
// $VEKT_HOME/conf/hsm/pkcs11/<vendor>/<version>/lib*, in directory-listing order, else
// $VEKT_HOME/lib/libVektPkcs11_kmip.so. Callers hold the key store's lock.

#include <string>

#include "hsm/pkcs11.h"
#include "vekt/export.h"

namespace vekt::fs {

// The module's path, or empty when there is none.
std::string find_pkcs11_library();

// Opens `module`, or the path found when it is null, and returns its C_GetFunctionList. On
// success `*moduleHandle` is the handle; `*pErrMsg` gets the loader's text whenever an open was
// tried (null when it had none).
VEKT_EXPORT CK_C_GetFunctionList loadLibrary(const char* module, void** moduleHandle,
                                             const char** pErrMsg);
// The handle last opened and not yet closed.
VEKT_EXPORT void* getP11LibraryPtr();
VEKT_EXPORT void unloadLibrary(void* moduleHandle);

}  // namespace vekt::fs
