// The masks that hide the value of a field from users who may not see it.
#pragma once

#include <cstddef>

#include "format/document/field_type.h"
#include "vekt/export.h"

namespace vekt::fs {

// Each masks one scalar. For a string or byte string, `in` and `out` are StringValues: `out` names
// the caller's buffer and its capacity, and receives the length; with null data, only the length.
// For other types they point to the value itself.
//
// Returns 0; -1 if the mask does not handle `type`; EINVAL without input; ENOSPC.
VEKT_EXPORT int vkddm_redact(FIELDTYPE type, void* in, void* out);
VEKT_EXPORT int vkddm_last4(FIELDTYPE type, void* in, void* out);
VEKT_EXPORT int vkddm_first4(FIELDTYPE type, void* in, void* out);
VEKT_EXPORT int vkddm_first6last4(FIELDTYPE type, void* in, void* out);
VEKT_EXPORT int vkddm_email(FIELDTYPE type, void* in, void* out);
VEKT_EXPORT int vkddm_hash(FIELDTYPE type, void* in, void* out);
VEKT_EXPORT int vkddm_date(FIELDTYPE type, void* in, void* out);

struct datamask {
  int id;  // As on the wire, in DdmMaskType.
  const char* name;
  const char* descr;
  bool app[NUM_OF_TYPES];  // By type: whether a field of it may have this mask.
  int (*ddm_ptr)(FIELDTYPE type, void* in, void* out);
};
using datamask_t = datamask;

static_assert(offsetof(datamask, app) == 24 && offsetof(datamask, ddm_ptr) == 48);

inline constexpr size_t datamasks_len = 7;
VEKT_EXPORT extern const datamask datamasks[datamasks_len];
VEKT_EXPORT extern const char* const TYPE_IDX_TO_STRING_DATAMASK[NUM_OF_TYPES];

// These return 0, or -1 if there is no such mask. Names are case-sensitive.
VEKT_EXPORT int getAllDataMasks(const datamask** masks, size_t* count);
VEKT_EXPORT int getDataMask(const char* name, const datamask** mask);
VEKT_EXPORT int getDataMask(int id, const datamask** mask);

// A copy for the caller to delete[], or null.
VEKT_EXPORT char* getDataMaskNameFromId(int id);
VEKT_EXPORT bool isValidDataMask(int id);
VEKT_EXPORT bool isValidDataMask(const char* name);

}  // namespace vekt::fs
