#pragma once

// Chooses the slot to work with: from a slot number in text, from a token's serial and/or
// label (blank-padded as the token reports them), or the first slot whose token is not yet
// initialised. Any thread that may call the module. Results are 0, EINVAL (7) for refused
// arguments, ENOENT when memory runs out, EIO (5) when no slot or several match, or the module's
// rv.

#include "hsm/pkcs11.h"
#include "vekt/export.h"

namespace vekt::fs {

VEKT_EXPORT int findSlot(CK_FUNCTION_LIST_PTR p11, const char* slot, const char* serial,
                         const char* token, bool freeToken, CK_SLOT_ID& slotID);
VEKT_EXPORT int findSlot(CK_FUNCTION_LIST_PTR p11, const char* slot, const char* serial,
                         const char* token, CK_SLOT_ID& slotID);
// Matches serial and label of `tokenInfo`.
VEKT_EXPORT int findSlot(CK_FUNCTION_LIST_PTR p11, CK_TOKEN_INFO tokenInfo, CK_SLOT_ID& slotID);

}  // namespace vekt::fs
