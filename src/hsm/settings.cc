#include "hsm/settings.h"

#include "hsm/hsm_log.h"

namespace vekt::fs {

const config Configuration::valid_config[12] = {
    {"directories.tokendir", CONFIG_TYPE_STRING},   {"objectstore.backend", CONFIG_TYPE_STRING},
    {"objectstore.altbackend", CONFIG_TYPE_STRING}, {"objectstore.usealtbackend", CONFIG_TYPE_BOOL},
    {"objectstore.type", CONFIG_TYPE_STRING},       {"log.level", CONFIG_TYPE_STRING},
    {"slots.removable", CONFIG_TYPE_BOOL},          {"slots.mechanisms", CONFIG_TYPE_STRING},
    {"token.kmip.retry.interval", CONFIG_TYPE_INT}, {"token.kmip.retry.attempts", CONFIG_TYPE_INT},
    {"token.kmip.read.timeout", CONFIG_TYPE_INT},   {"", CONFIG_TYPE_UNSUPPORTED},
};

Configuration* Configuration::i() {
  // Never destroyed, so that nothing running at exit finds it gone.
  static Configuration* const instance = new Configuration();
  return instance;
}

int Configuration::getType(const std::string& key) {
  for (const config& entry : valid_config) {
    if (entry.key[0] == '\0') break;
    if (key == entry.key) return entry.type;
  }
  return CONFIG_TYPE_UNSUPPORTED;
}

std::string Configuration::getString(const std::string& key, std::string ifEmpty) {
  {
    std::lock_guard lock(mutex_);
    const auto found = stringConfiguration.find(key);
    if (found != stringConfiguration.end()) return found->second;
  }
  HSM_LOG(WARNING, "Missing %s in configuration. Using default value: %s", key.c_str(),
          ifEmpty.c_str());
  return ifEmpty;
}

int Configuration::getInt(const std::string& key, int ifEmpty) {
  {
    std::lock_guard lock(mutex_);
    const auto found = integerConfiguration.find(key);
    if (found != integerConfiguration.end()) return found->second;
  }
  HSM_LOG(WARNING, "Missing %s in configuration. Using default value: %i", key.c_str(), ifEmpty);
  return ifEmpty;
}

bool Configuration::getBool(const std::string& key, bool ifEmpty) {
  {
    std::lock_guard lock(mutex_);
    const auto found = booleanConfiguration.find(key);
    if (found != booleanConfiguration.end()) return found->second;
  }
  HSM_LOG(WARNING, "Missing %s in configuration. Using default value: %s", key.c_str(),
          ifEmpty ? "true" : "false");
  return ifEmpty;
}

void Configuration::setString(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  stringConfiguration[std::move(key)] = std::move(value);
}

void Configuration::setInt(std::string key, int value) {
  std::lock_guard lock(mutex_);
  integerConfiguration[std::move(key)] = value;
}

void Configuration::setBool(std::string key, bool value) {
  std::lock_guard lock(mutex_);
  booleanConfiguration[std::move(key)] = value;
}

bool Configuration::hasString(const std::string& key) {
  std::lock_guard lock(mutex_);
  return stringConfiguration.contains(key);
}

bool Configuration::hasBool(const std::string& key) {
  std::lock_guard lock(mutex_);
  return booleanConfiguration.contains(key);
}

bool Configuration::reload() {
  ConfigLoader* loader = nullptr;
  {
    std::lock_guard lock(mutex_);
    loader = configLoader;
    if (loader == nullptr) return false;
    stringConfiguration.clear();
    integerConfiguration.clear();
    booleanConfiguration.clear();
  }
  if (loader->loadConfiguration()) return true;
  HSM_LOG(ERROR, "Failed to load the configuration");
  return false;
}

bool Configuration::reload(ConfigLoader* inConfigLoader) {
  {
    std::lock_guard lock(mutex_);
    configLoader = inConfigLoader;
  }
  return reload();
}

bool Configuration::store() {
  ConfigLoader* loader = nullptr;
  {
    std::lock_guard lock(mutex_);
    loader = configLoader;
  }
  if (loader == nullptr) return false;
  if (loader->storeConfiguration()) return true;
  HSM_LOG(ERROR, "Failed to store the configuration");
  return false;
}

bool Configuration::store(ConfigLoader* inConfigLoader) {
  {
    std::lock_guard lock(mutex_);
    configLoader = inConfigLoader;
  }
  return store();
}

}  // namespace vekt::fs
