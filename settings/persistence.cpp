#include "settings/persistence.h"

#include <cstdlib>
#include <string_view>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/unicode.h"

namespace brantlow {

namespace {

std::string g_registryFile;

// The stored value, when it fits, becomes the setting's, whatever its type.
void loadDword(platform::RegKey key, const SettingInfo& info, ServerSettings& settings) {
  platform::regQueryIntoDword(key, info.name, settings.*info.dword);
}

// Read into a text of the setting's size, not into the setting itself, so
// that stored text without its terminator still leaves a terminated text
// that fills the setting at most (255 characters for RootDirectory) and
// nothing of the old one behind it.
void loadText(platform::RegKey key, const SettingInfo& info, ServerSettings& settings) {
  const size_t capacity = info.text.read(settings).size();
  std::u16string text;
  if (platform::regQueryIntoText(key, info.name, capacity, text) != platform::ERROR_SUCCESS) return;
  setSettingText(settings, info, text, static_cast<int>(capacity) - 1);
}

void saveText(platform::RegKey key, const SettingInfo& info, const ServerSettings& settings) {
  const size_t capacity = info.text.read(settings).size();
  platform::regSetText(key, info.name, settingText(settings, info).substr(0, capacity - 1));
}

void saveDword(platform::RegKey key, const SettingInfo& info, const ServerSettings& settings) {
  platform::regSetDword(key, info.name, settings.*info.dword);
}

}  // namespace

std::u16string settingsKeyPath() { return u"Software\\Fennick\\Brantlow\\Brantlow"; }

std::string defaultRegistryFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (config != nullptr && *config != '\0') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : ".") + "/.config";
  }
  return base + "/brantlow/registry.reg";
}

void setRegistryFile(const std::string& path) { g_registryFile = path; }
const std::string& registryFile() { return g_registryFile; }

namespace {

void loadEverySetting(platform::RegKey key, ServerSettings& settings) {
  for (const SettingInfo& info : kSettingTable) {
    if (info.isString()) {
      loadText(key, info, settings);
    } else {
      loadDword(key, info, settings);
    }
  }
}

}  // namespace

int loadSettings() {
  platform::RegKey key = nullptr;
  if (platform::regOpenKey(g_registryFile, platform::RegistryRoot::LocalMachine, settingsKeyPath(), key) !=
      platform::ERROR_SUCCESS) {
    return 0;
  }
  loadEverySetting(key, serverSettings());
  platform::regCloseKey(key);
  return 1;
}

namespace {

// Why the stored value of the setting cannot be taken whole; empty when it
// can, or when the file lacks it.
std::string wrongValue(platform::RegKey key, const SettingInfo& info, const ServerSettings& settings) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (platform::regQueryValue(key, info.name, &type, nullptr, size) != platform::ERROR_SUCCESS) return {};
  const std::string name = platform::utf16ToUtf8(info.name);
  if (!info.isString()) {
    return type == platform::REG_DWORD && size == 4 ? std::string() : "the value " + name + " is not a dword";
  }
  if (type != platform::REG_SZ) return "the value " + name + " is not a text";
  const size_t capacity = info.text.read(settings).size();
  std::u16string text;
  if (platform::regQueryIntoText(key, info.name, capacity, text) != platform::ERROR_SUCCESS) {
    return "the value " + name + " is longer than " + std::to_string(capacity - 1) + " characters";
  }
  return {};
}

}  // namespace

std::string readSettingsWhole(ServerSettings& settings) {
  if (!platform::entryExists(g_registryFile)) return g_registryFile + " does not exist";
  platform::RegKey key = nullptr;
  const long opened =
      platform::regOpenKey(g_registryFile, platform::RegistryRoot::LocalMachine, settingsKeyPath(), key);
  if (opened == platform::ERROR_FILE_NOT_FOUND) {
    return g_registryFile + " has no section [HKEY_LOCAL_MACHINE\\" + platform::utf16ToUtf8(settingsKeyPath()) + "]";
  }
  if (opened != platform::ERROR_SUCCESS) return platform::regFailureText();
  std::string problem;
  if (const std::vector<std::string> unread = platform::regUnreadLines(key); !unread.empty()) {
    problem = unread.front() + " is no value that can be read";
  }
  for (const SettingInfo& info : kSettingTable) {
    if (problem.empty()) problem = wrongValue(key, info, settings);
  }
  if (problem.empty()) loadEverySetting(key, settings);
  platform::regCloseKey(key);
  return problem.empty() ? problem : g_registryFile + ", " + problem;
}

SettingsSave saveSettings() { return saveSettings(serverSettings()); }

SettingsSave saveSettings(const ServerSettings& settings, const std::function<void(platform::RegKey)>& alsoSave) {
  platform::RegKey key = nullptr;
  long result = platform::regCreateKey(g_registryFile, platform::RegistryRoot::LocalMachine, settingsKeyPath(), key);
  if (result == platform::ERROR_SUCCESS) {
    for (const SettingInfo& info : kSettingTable) {
      if (info.isString()) {
        saveText(key, info, settings);
      } else {
        saveDword(key, info, settings);
      }
    }
    if (alsoSave) alsoSave(key);
    result = platform::regCloseKey(key);
  }
  if (result == platform::ERROR_SUCCESS) return {true, {}};
  // Settings lost without a word would only surprise at the next start.
  SettingsSave failed{false, platform::regFailureText()};
  platform::logMessage("settings not saved: " + failed.failure);
  return failed;
}

}  // namespace brantlow
