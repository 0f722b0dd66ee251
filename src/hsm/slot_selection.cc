/*
 * Turns a slot number, a serial, a label or a filled token info into one slot id. The two text
 * forms share FindSlot, which takes a given slot number as it is and otherwise checks and pads the
 * texts into a Wanted; the token info form copies its fields straight into one. Search then walks
 * the slots that hold a token and compares them with the Wanted. slotID has a meaning only when
 * the result is 0.
 */
#include "hsm/slot_selection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hsm/hsm_log.h"
#include "hsm/token_state.h"

namespace vekt::fs {
namespace {

// kBoth and kTokenInfo select slots alike and differ only in the text of the not-found message.
// kFreeToken goes by the token's initialized flag, not by serial or label.
enum class Match { kSerial, kLabel, kBoth, kFreeToken, kTokenInfo };

// The fields are raw bytes with no closing zero, because Search compares them whole with memcmp. A
// field nobody asked for stays zero and its comparison is ignored.
struct Wanted {
  Match match;
  CK_UTF8CHAR serial[16];
  CK_UTF8CHAR label[32];
};

// `text` must not be longer than `size`, which FindSlot checks first; a longer one would be
// written past the field. "abc" in the 16-byte serial becomes three letters and 13 blanks.
void Pad(CK_UTF8CHAR* field, size_t size, const char* text) {
  memset(field, ' ', size);
  std::copy_n(text, strlen(text), field);  // Blank-padded, as the token pads.
}

// Both calls ask for slots with a token: a slot without one has nothing to match, and asking
// the two questions of different lists would size the buffer wrongly.
int Search(CK_FUNCTION_LIST_PTR p11, const Wanted& wanted, CK_SLOT_ID& slotID) {
  const bool tokenInfoForm = wanted.match == Match::kTokenInfo;
  std::vector<CK_SLOT_ID> slots;
  bool countFailed = false;
  const CK_RV rv = GetSlotList(p11, CK_TRUE, &slots, &countFailed);
  if (rv != CKR_OK) {
    HSM_LOG(ERROR,
            countFailed ? "Could not get the number of slots, rv=0x%08lX. Error: %s"
                        : "Could not get the slot list, rv=0x%08lX. Error: %s",
            rv, get_p11_error_string(rv));
    return static_cast<int>(rv);
  }
  size_t counter = 0;
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO currentTokenInfo;
    const CK_RV infoRv = p11->C_GetTokenInfo(slot, &currentTokenInfo);
    // One unreadable token ends the search even after an earlier match, since that match could no
    // longer be shown to be the only one.
    if (infoRv != CKR_OK) {
      HSM_LOG(ERROR, "Could not get info about the token in slot %lu, rv=0x%08lX. Error: %s", slot,
              infoRv, get_p11_error_string(infoRv));
      return static_cast<int>(infoRv);
    }
    const bool serialMatches =
        memcmp(currentTokenInfo.serialNumber, wanted.serial, sizeof wanted.serial) == 0;
    const bool labelMatches =
        memcmp(currentTokenInfo.label, wanted.label, sizeof wanted.label) == 0;
    bool matches = false;
    switch (wanted.match) {
      case Match::kFreeToken:
        // The first free token will do, so the search stops here; the other forms go on to learn
        // whether their match is unique.
        if ((currentTokenInfo.flags & CKF_TOKEN_INITIALIZED) == 0) {
          slotID = slot;
          return 0;
        }
        break;
      case Match::kSerial:
        matches = serialMatches;
        break;
      case Match::kLabel:
        matches = labelMatches;
        break;
      case Match::kBoth:
      case Match::kTokenInfo:
        matches = serialMatches && labelMatches;
        break;
    }
    // A later match overwrites slotID: with two tokens of the same label it holds the second slot,
    // counter is 2 and the result is an error.
    if (matches) {
      slotID = slot;
      ++counter;
    }
  }
  if (counter == 1) return 0;
  if (counter > 1) {
    HSM_LOG(ERROR, "Found multiple matching slots/tokens");
    return CKR_GENERAL_ERROR;
  }
  if (tokenInfoForm) {
    HSM_LOG(ERROR, "Could not find a slot/token.\n");
  } else {
    HSM_LOG(ERROR, "Could not find a slot/token");
  }
  return CKR_GENERAL_ERROR;
}

// A slot number wins over freeToken, which wins over the texts; arguments that lose are not even
// checked. `withFlag` changes only the wording of messages.
int FindSlot(CK_FUNCTION_LIST_PTR p11, const char* slot, const char* serial, const char* token,
             bool freeToken, bool withFlag, CK_SLOT_ID& slotID) {
  if (slot != nullptr) {
    const int slotNumber = static_cast<int>(strtol(slot, nullptr, 10));
    if (slotNumber < 0) {
      HSM_LOG(ERROR, "The slot number is negative");
      return CKR_ARGUMENTS_BAD;
    }
    // The module is not asked: "3" gives slot 3 whether or not such a slot exists.
    slotID = static_cast<CK_SLOT_ID>(slotNumber);
    return 0;
  }
  Wanted wanted = {};
  if (freeToken) {
    wanted.match = Match::kFreeToken;
    return Search(p11, wanted, slotID);
  }
  if (serial == nullptr && token == nullptr) {
    if (withFlag) {
      HSM_LOG(ERROR, "A slot/token must be supplied.");
    } else {
      HSM_LOG(ERROR, "A slot/token must be supplied");
    }
    return CKR_ARGUMENTS_BAD;
  }
  if (serial != nullptr) {
    // Exactly 16 characters still pass, as the field needs no closing zero.
    if (strlen(serial) > sizeof wanted.serial) {
      if (withFlag) {
        HSM_LOG(ERROR, "Serial is too long");
      } else {
        HSM_LOG(ERROR, "Serial number is too long");
      }
      return CKR_ARGUMENTS_BAD;
    }
    Pad(wanted.serial, sizeof wanted.serial, serial);
  }
  if (token != nullptr) {
    if (strlen(token) > sizeof wanted.label) {
      HSM_LOG(ERROR, "Token is too long");
      return CKR_ARGUMENTS_BAD;
    }
    Pad(wanted.label, sizeof wanted.label, token);
  }
  // At least one text is present by now, so a null serial means a search by label alone.
  wanted.match = serial == nullptr  ? Match::kLabel
                 : token == nullptr ? Match::kSerial
                                    : Match::kBoth;
  return Search(p11, wanted, slotID);
}

}  // namespace

int findSlot(CK_FUNCTION_LIST_PTR p11, const char* slot, const char* serial, const char* token,
             bool freeToken, CK_SLOT_ID& slotID) {
  return FindSlot(p11, slot, serial, token, freeToken, true, slotID);
}

int findSlot(CK_FUNCTION_LIST_PTR p11, const char* slot, const char* serial, const char* token,
             CK_SLOT_ID& slotID) {
  return FindSlot(p11, slot, serial, token, false, false, slotID);
}

int findSlot(CK_FUNCTION_LIST_PTR p11, CK_TOKEN_INFO tokenInfo, CK_SLOT_ID& slotID) {
  Wanted wanted = {};
  wanted.match = Match::kTokenInfo;
  // These fields are already padded, so they are copied whole, without Pad or a length check.
  memcpy(wanted.serial, tokenInfo.serialNumber, sizeof wanted.serial);
  memcpy(wanted.label, tokenInfo.label, sizeof wanted.label);
  return Search(p11, wanted, slotID);
}

}  // namespace vekt::fs
