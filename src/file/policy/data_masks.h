// The catalogue of data masks, as the client offers it to its administration interfaces.
#pragma once

#include <cstddef>

#include "vekt/export.h"

namespace vekt::fs {

struct datamask;

// A facet of VekClient. Each is its namesake in format/mask/data_mask.h. Any thread.
class VEKT_EXPORT DataMasks {
 public:
  static int GetAllDataMasks(const datamask** dms, size_t* dms_len);
  static int GetDataMask(const char* dmName, const datamask** dm);
  static char* GetDataMaskNameFromId(int id);
};

}  // namespace vekt::fs
