#pragma once

// The file behind the key store's settings: "name = value" lines, "#" comments. Its path is
// $VEKTHSM_CONF when set (even empty), else ~/.config/softhsm2/softhsm2.conf when readable, else
// /opt/vekt/conf/vekthsm.conf. A store rewrites only the lines whose string or bool value memory
// changed and keeps every other byte; the file is replaced in one step with its old mode and owner.

#include <string>
#include <string_view>

#include "hsm/settings.h"

namespace vekt::fs {

class VEKT_EXPORT SimpleConfigLoader final : public ConfigLoader {
 public:
  static SimpleConfigLoader* i();

  bool loadConfiguration() override;
  bool storeConfiguration() override;

  static std::string getConfigPath();
  // Empty for a text of white space only.
  static std::string trimString(std::string_view text);
  // "true" or "false" in any case; false for any other text, leaving `boolValue` alone.
  static bool string2bool(std::string stringValue, bool* boolValue);
};

}  // namespace vekt::fs
