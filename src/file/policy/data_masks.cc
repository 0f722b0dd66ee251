/*
 * Hands each call unchanged to the free function of the like name and passes its return value
 * straight back.
 */
#include "file/policy/data_masks.h"

#include "format/mask/data_mask.h"

namespace vekt::fs {

int DataMasks::GetAllDataMasks(const datamask** dms, size_t* dms_len) {
  return getAllDataMasks(dms, dms_len);
}

int DataMasks::GetDataMask(const char* dmName, const datamask** dm) {
  return getDataMask(dmName, dm);
}

char* DataMasks::GetDataMaskNameFromId(int id) { return getDataMaskNameFromId(id); }

}  // namespace vekt::fs
