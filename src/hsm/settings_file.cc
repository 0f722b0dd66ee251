#include "hsm/settings_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "hsm/hsm_log.h"

namespace vekt::fs {
namespace {

constexpr size_t kMaxPiece = 1023;
constexpr size_t kMaxSettingsFile = 1 << 20;
constexpr char kUserFile[] = "%s/.config/softhsm2/softhsm2.conf";

struct Setting {
  std::string name;
  std::string value;
};

// The pieces of a file as a reader with a 1024-byte line takes them: up to a line feed, at most
// 1023 characters.
std::vector<std::string_view> Pieces(std::string_view contents) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < contents.size();) {
    const size_t feed = contents.find('\n', at);
    const size_t lineEnd = feed == std::string_view::npos ? contents.size() : feed + 1;
    const size_t end = std::min(lineEnd, at + kMaxPiece);
    pieces.push_back(contents.substr(at, end - at));
    at = end;
  }
  return pieces;
}

// Nothing for an empty piece; a setting with an empty name for a bad line.
std::optional<Setting> Parse(std::string_view piece) {
  const std::string_view content = piece.substr(0, piece.find_first_of("#\r\n"));
  if (content.empty()) return std::nullopt;
  const std::vector<std::string_view> tokens = SplitTokens(content, "=");
  Setting setting;
  if (tokens.size() >= 2) {
    setting.name = Trim(tokens[0]);
    setting.value = Trim(tokens[1]);
    if (setting.value.empty()) setting.name.clear();
  }
  return setting;
}

std::string UserPath(const char* home) {
  std::string path = StringPrintf(kUserFile, home);
  if (path.size() > 255) path.resize(255);
  return path;
}

}  // namespace

SimpleConfigLoader* SimpleConfigLoader::i() {
  static SimpleConfigLoader* const instance = new SimpleConfigLoader();
  return instance;
}

std::string SimpleConfigLoader::getConfigPath() {
  if (const char* path = getenv("VEKTHSM_CONF")) return path;
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    std::string path = UserPath(home);
    if (access(path.c_str(), R_OK) == 0) return path;
  } else {
    passwd record;
    passwd* found = nullptr;
    char scratch[512];
    if (getpwuid_r(getuid(), &record, scratch, sizeof scratch, &found) == 0 && found != nullptr) {
      std::string path = UserPath(found->pw_dir);
      if (access(path.c_str(), R_OK) == 0) return path;
    }
  }
  return "/opt/vekt/conf/vekthsm.conf";
}

std::string SimpleConfigLoader::trimString(std::string_view text) {
  return std::string(Trim(text));
}

bool SimpleConfigLoader::string2bool(std::string stringValue, bool* boolValue) {
  for (char& c : stringValue) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (stringValue == "true" || stringValue == "false") {
    *boolValue = stringValue == "true";
    return true;
  }
  return false;
}

bool SimpleConfigLoader::loadConfiguration() {
  const std::string path = getConfigPath();
  std::string contents;
  if (ReadSmallFile(path, &contents, kMaxSettingsFile) != 0) {
    HSM_LOG(ERROR, "Could not open the config file: %s", path.c_str());
    return false;
  }
  Configuration* settings = Configuration::i();
  unsigned long number = 0;
  for (const std::string_view piece : Pieces(contents)) {
    ++number;
    const std::optional<Setting> setting = Parse(piece);
    if (!setting) continue;
    if (setting->name.empty()) {
      HSM_LOG(WARNING, "Bad format on line %lu, skip", number);
      continue;
    }
    switch (Configuration::getType(setting->name)) {
      case CONFIG_TYPE_STRING:
        settings->setString(setting->name, setting->value);
        break;
      case CONFIG_TYPE_INT:
        settings->setInt(setting->name, atoi(setting->value.c_str()));
        break;
      case CONFIG_TYPE_BOOL: {
        bool value = false;
        if (string2bool(setting->value, &value)) {
          settings->setBool(setting->name, value);
        } else {
          HSM_LOG(WARNING, "The value %s is not a boolean", setting->value.c_str());
        }
        break;
      }
      default:
        HSM_LOG(WARNING, "The following configuration is not supported: %s = %s",
                setting->name.c_str(), setting->value.c_str());
    }
  }
  return true;
}

bool SimpleConfigLoader::storeConfiguration() {
  const std::string path = getConfigPath();
  std::string contents;
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || ReadSmallFile(path, &contents, kMaxSettingsFile) != 0) {
    fprintf(stderr, "Could not open the config file: %s", path.c_str());
    return false;
  }
  Configuration* settings = Configuration::i();
  std::string out;
  out.reserve(contents.size());
  bool changed = false;
  for (const std::string_view piece : Pieces(contents)) {
    const std::optional<Setting> setting = Parse(piece);
    std::optional<std::string> current;
    if (setting && !setting->name.empty()) {
      const int type = Configuration::getType(setting->name);
      // A key that memory lacks keeps its line as it is.
      if (type == CONFIG_TYPE_STRING && settings->hasString(setting->name)) {
        current = settings->getString(setting->name, "");
      } else if (type == CONFIG_TYPE_BOOL && settings->hasBool(setting->name)) {
        current = settings->getBool(setting->name, false) ? "true" : "false";
      }
    }
    if (!current || *current == setting->value) {
      out += piece;
      continue;
    }
    out += StringPrintf("%s = %s", setting->name.c_str(), current->c_str());
    if (piece.back() == '\n' || piece.data() + piece.size() == contents.data() + contents.size()) {
      out += '\n';
    }
    changed = true;
  }
  if (!changed) return true;
  const int err = ReplaceFile(path, out, status.st_mode & 07777, [&](const std::string& temp) {
    // Only a privileged process may give the file another owner; others keep their own.
    if (chown(temp.c_str(), status.st_uid, status.st_gid) != 0 && errno != EPERM) return errno;
    return 0;
  });
  if (err != 0) {
    fprintf(stderr, "Error writing to output configuration file %s]n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace vekt::fs
