#pragma once

// The key store's settings as last loaded: which backend is in force, the log level, token and
// slot options. A process-wide singleton, guarded by its own lock; a reload or store is one
// step, but a caller that reads, changes and stores holds the key store's lock around the whole
// (see VektHSMClient).

#include <map>
#include <mutex>
#include <string>

#include "vekt/export.h"

namespace vekt::fs {

enum ConfigType : int {
  CONFIG_TYPE_UNSUPPORTED = 0,
  CONFIG_TYPE_STRING = 1,
  CONFIG_TYPE_INT = 2,
  CONFIG_TYPE_BOOL = 3,
};

struct config {
  const char* key;
  ConfigType type;
};

// Reads and writes the settings' medium through Configuration's setters and getters.
class VEKT_EXPORT ConfigLoader {
 public:
  virtual ~ConfigLoader() = default;
  virtual bool loadConfiguration() = 0;
  virtual bool storeConfiguration() = 0;
};

class VEKT_EXPORT Configuration {
 public:
  static Configuration* i();

  // The accepted keys and their types; the last entry has an empty key.
  static const config valid_config[12];

  virtual ~Configuration() = default;

  static int getType(const std::string& key);
  // The stored value, or `ifEmpty` after a WARNING entry.
  std::string getString(const std::string& key, std::string ifEmpty);
  int getInt(const std::string& key, int ifEmpty);
  bool getBool(const std::string& key, bool ifEmpty);
  void setString(std::string key, std::string value);
  void setInt(std::string key, int value);
  void setBool(std::string key, bool value);
  // Whether the map of that type holds the key; no entry is written.
  bool hasString(const std::string& key);
  bool hasBool(const std::string& key);

  // Empties the maps and loads them again; false without a loader or when loading fails.
  bool reload();
  bool reload(ConfigLoader* inConfigLoader);
  bool store();
  bool store(ConfigLoader* inConfigLoader);

 private:
  Configuration() = default;

  std::mutex mutex_;  // Guards the maps and the loader pointer.
  std::map<std::string, std::string> stringConfiguration;
  std::map<std::string, int> integerConfiguration;
  std::map<std::string, bool> booleanConfiguration;
  ConfigLoader* configLoader = nullptr;
};

}  // namespace vekt::fs
