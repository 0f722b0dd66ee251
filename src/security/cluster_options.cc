/*
 * Stores security options per cluster as text, checked against a fixed table of names, types and
 * defaults. SetClusterOption finds the option's index by name, validates the value and puts it in
 * that option's map; the getters take the cluster's record or else the default, and numbers are
 * converted anew at each read. One mutex covers the maps. An atomic flag records that parsing has
 * happened: until SetParsingDone runs, GetClusterOption and GetIntValue fail, while the yes/no and
 * port queries answer from the defaults.
 */
#include "security/cluster_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "security/security_log.h"

namespace vekt::fs {
namespace {

enum ClusterConfValueType { boolType, intType, strType };

// `canOverRide` lets a later value replace the first; without it a different second value is
// refused.
struct ClusterConfEntryType {
  const char* name;
  ClusterConfValueType type;
  const char* defaultValue;
  bool canOverRide = false;
};

// In the order of ClusterConfKeyType.
constexpr ClusterConfEntryType ClusterOptionTable[OpMaxKeyType] = {
    {"secure", boolType, "true"},          {"zivuHttpsPort", intType, "7443"},
    {"kerberosEnable", boolType, "false"}, {"disableReplayDetection", boolType, "false"},
    {"zivuPrincipal", strType, ""},        {"IPv6Support", boolType, "false", /*canOverRide=*/true},
};

// Public methods take the key as a plain int, so this check must come before the key indexes the
// table or the maps.
bool IsOption(int key) { return key >= 0 && key < OpMaxKeyType; }

// Returns OpMaxKeyType for an unknown name, which IsOption then rejects.
int FindOption(const char* name) {
  int key = 0;
  while (IsOption(key) && !EqualsIgnoreCase(name, ClusterOptionTable[key].name)) ++key;
  return key;
}

// Prints none of the arguments, since whichever is null could not go to a %s.
int RefuseNull() {
  VEKT_SECURITY_LOG(0, "Invalid Option. Either clusterName or key or value is NULL\n");
  return EINVAL;
}

int RefuseOption(const char* clusterName, const char* key, const char* value) {
  VEKT_SECURITY_LOG(0, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
  return EINVAL;
}

}  // namespace

// Since -1 means failure, 0 remains a real result: "false", or port 0.
int VektClusterOptions::ConvertValueToInt(int key, const char* value) {
  if (!IsOption(key) || value == nullptr) return -1;
  switch (ClusterOptionTable[key].type) {
    case boolType:
      if (EqualsIgnoreCase(value, "true")) return 1;
      return EqualsIgnoreCase(value, "false") ? 0 : -1;
    case intType: {
      // strtol stops at the first character that does not fit, so "7443x" gives 7443 and a text
      // without digits gives 0. A number too large for a long comes back as LONG_MAX or LONG_MIN
      // and fails the range test.
      const long number = std::strtol(value, nullptr, 10);
      return number >= 0 && number <= MAX_PORT_NO ? static_cast<int>(number) : -1;
    }
    case strType:
      break;
  }
  return -1;
}

// Text options take any non-null value and need their own test, because ConvertValueToInt gives -1
// for them.
bool VektClusterOptions::IsValidValue(int key, const char* value) {
  return IsOption(key) && value != nullptr &&
         (ClusterOptionTable[key].type == strType || ConvertValueToInt(key, value) >= 0);
}

// The key must already be in range. The pointer leads into the map, so use it only while the lock
// is held.
const std::string* VektClusterOptions::GetRecord(const char* clusterName, int key) const {
  VEKT_SECURITY_LOG(2, "Inside GetRecord, cluster:%s, key:%d\n", clusterName, key);
  const auto record = optionInfo_[key].find(std::string_view(clusterName));
  if (record == optionInfo_[key].end()) {
    VEKT_SECURITY_LOG(2, "Couldn't find a record for cluster:%s, key:%d\n", clusterName, key);
    return nullptr;
  }
  VEKT_SECURITY_LOG(2, "Success: Found a record for cluster:%s, key:%d\n", clusterName, key);
  return &record->second;
}

int VektClusterOptions::SetClusterOption(const char* clusterName, const char* key,
                                         const char* value) {
  if (clusterName == nullptr || key == nullptr || value == nullptr) return RefuseNull();
  // Comes before the option is checked, so even a refused option ends the state in which the
  // getters report missing parsing.
  SetParsingDone();
  VEKT_SECURITY_LOG(2, "Inside SetClusterOption, key:%s value:%s cluster:%s\n", key, value,
                    clusterName);
  const int option = FindOption(key);
  if (!IsOption(option)) return RefuseOption(clusterName, key, value);

  // Held from lookup to store, so that two threads cannot both find no record and both set a first
  // value.
  std::lock_guard lock(optionMutex_);
  const std::string* record = GetRecord(clusterName, option);
  if (record != nullptr && !ClusterOptionTable[option].canOverRide) {
    // Compares text, not meaning: "TRUE" repeats "true", but "07443" after "7443" is a different
    // value and is refused.
    if (EqualsIgnoreCase(*record, value)) {
      VEKT_SECURITY_LOG(1, "Success: record found, the value already set is the same\n");
      return 0;
    }
    VEKT_SECURITY_LOG(
        0, "Invalid Option, record already found, cannot override %s=%s for cluster: %s\n", key,
        value, clusterName);
    return EINVAL;
  }
  if (!IsValidValue(option, value)) return RefuseOption(clusterName, key, value);
  optionInfo_[option][clusterName] = value;
  // `record` was looked up before the store, so null still means that the cluster had no value.
  if (record != nullptr) {
    VEKT_SECURITY_LOG(1, "Success: overwritten %s=%s for cluster: %s\n", key, value, clusterName);
  } else {
    VEKT_SECURITY_LOG(2, "Success SetClusterOption, key:%s value:%s cluster:%s\n\n", key, value,
                      clusterName);
  }
  return 0;
}

int VektClusterOptions::GetClusterOption(const char* clusterName, const char* key, char* value,
                                         int n) const {
  if (clusterName == nullptr || key == nullptr || value == nullptr) return RefuseNull();
  if (!IsParsingDone()) {
    VEKT_SECURITY_LOG(0, "Error: GetClusterOption called without parsing Conf file\n");
    return EINVAL;
  }
  VEKT_SECURITY_LOG(2, "Inside GetClusterOption, cluster:%s, key:%s\n", clusterName, key);
  const int option = FindOption(key);
  if (!IsOption(option)) {
    VEKT_SECURITY_LOG(0, "Invalid Key, cluster:%s, key:%s\n", clusterName, key);
    return EINVAL;
  }

  // Must last until the copy is done, because `text` may point into the stored record.
  std::lock_guard lock(optionMutex_);
  const std::string* record = GetRecord(clusterName, option);
  if (record == nullptr)
    VEKT_SECURITY_LOG(2, "GetClusterOption: No value set, returning defaultValue\n\n");
  const char* text = record != nullptr ? record->c_str() : ClusterOptionTable[option].defaultValue;
  // Counts the NUL, so "7443" needs a buffer of 5 bytes.
  const int required = static_cast<int>(std::strlen(text)) + 1;
  if (n < required) {
    VEKT_SECURITY_LOG(0, "The size of buffer provided = %d is less than required = %d\n", n,
                      required);
    return ENOMEM;
  }
  std::memcpy(value, text, static_cast<size_t>(required));
  VEKT_SECURITY_LOG(2, "GetClusterOption: Success, value=%s\n\n", value);
  return 0;
}

int VektClusterOptions::GetIntValue(const char* clusterName, int key) const {
  if (clusterName == nullptr) {
    VEKT_SECURITY_LOG(0, "GetIntValue Error: clusterName is NULL\n");
    return -1;
  }
  if (!IsParsingDone()) {
    VEKT_SECURITY_LOG(0, "Error: GetIntValue called without parsing Conf file\n");
    return -1;
  }
  if (!IsOption(key)) return -1;
  std::lock_guard lock(optionMutex_);
  const std::string* record = GetRecord(clusterName, key);
  return ConvertValueToInt(
      key, record != nullptr ? record->c_str() : ClusterOptionTable[key].defaultValue);
}

// Falls back to the default when GetIntValue gives -1, as it does before parsing: the port is then
// 7443 and "secure" is 1. A null name is turned away first and gets no default. `caller` only
// labels the log line.
int VektClusterOptions::GetIntOrDefault(const char* caller, const char* clusterName,
                                        ClusterConfKeyType key) const {
  if (clusterName == nullptr) {
    VEKT_SECURITY_LOG(0, "%s Error: clusterName is NULL\n", caller);
    return -1;
  }
  const int value = GetIntValue(clusterName, key);
  return value >= 0 ? value : ConvertValueToInt(key, ClusterOptionTable[key].defaultValue);
}

// Comparing with 1 turns the -1 for a null name into false.
bool VektClusterOptions::IsSecurityEnabled(const char* clusterName) const {
  return GetIntOrDefault(__func__, clusterName, SecurityKey) == 1;
}

bool VektClusterOptions::IsUseKerberoseEnabled(const char* clusterName) const {
  return GetIntOrDefault(__func__, clusterName, UseKerberoseKey) == 1;
}

bool VektClusterOptions::IsReplayDetectionDisabled(const char* clusterName) const {
  return GetIntOrDefault(__func__, clusterName, DisableReplayDetectionKey) == 1;
}

// A stored port of 0 is returned as 0, since only negative results bring in the default.
int VektClusterOptions::GetZivuHttpsPort(const char* clusterName) const {
  return GetIntOrDefault(__func__, clusterName, ZivuHttpsPortKey);
}

// Goes through the text getter, so unlike the queries above it fails with EINVAL before parsing is
// done.
int VektClusterOptions::GetZivuPrincipal(const char* clusterName, char* value, int n) const {
  return GetClusterOption(clusterName, ClusterOptionTable[ZivuPrincipalKey].name, value, n);
}

}  // namespace vekt::fs
