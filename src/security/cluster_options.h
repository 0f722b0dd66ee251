#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "vekt/export.h"

namespace vekt::fs {

enum ClusterConfKeyType {
  SecurityKey,
  ZivuHttpsPortKey,
  UseKerberoseKey,
  DisableReplayDetectionKey,
  ZivuPrincipalKey,
  IPv6Support,
  OpMaxKeyType,
};

// The name=value options of each cluster in the cluster list. Option names ignore case; cluster
// names do not. Thread-safe.
class VEKT_EXPORT VektClusterOptions {
 public:
  static constexpr int MAX_PORT_NO = 65535;

  // The first value of an option stays, but for "IPv6Support". EINVAL for a different one, for an
  // unknown option and for a bad value.
  [[nodiscard]] int SetClusterOption(const char* clusterName, const char* key, const char* value);
  // Copies the value or the default, with its NUL, into `n` bytes: ENOMEM when it does not fit,
  // EINVAL before parsing is done.
  [[nodiscard]] int GetClusterOption(const char* clusterName, const char* key, char* value,
                                     int n) const;

  // The defaults answer until parsing is done. A null name gives false, or -1.
  bool IsSecurityEnabled(const char* clusterName) const;
  bool IsUseKerberoseEnabled(const char* clusterName) const;
  bool IsKerberosEnabled(const char* clusterName) const {
    return IsUseKerberoseEnabled(clusterName);
  }
  bool IsReplayDetectionDisabled(const char* clusterName) const;
  int GetZivuHttpsPort(const char* clusterName) const;
  [[nodiscard]] int GetZivuPrincipal(const char* clusterName, char* value, int n) const;

  // The option as a number; -1 for a text option, a null name, or before parsing is done.
  int GetIntValue(const char* clusterName, int key) const;
  static int ConvertValueToInt(int key, const char* value);
  static bool IsValidValue(int key, const char* value);

  bool IsParsingDone() const { return isParsingDone_; }
  void SetParsingDone() { isParsingDone_ = true; }

 private:
  // The cluster's own value, or null. Needs optionMutex_.
  const std::string* GetRecord(const char* clusterName, int key) const;
  int GetIntOrDefault(const char* caller, const char* clusterName, ClusterConfKeyType key) const;

  mutable std::mutex optionMutex_;  // Guards optionInfo_: the values by option and cluster.
  std::array<std::map<std::string, std::string, std::less<>>, OpMaxKeyType> optionInfo_;
  std::atomic<bool> isParsingDone_{false};
};

}  // namespace vekt::fs
