#include "settings/persistence.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace brantlow {

namespace {

std::string g_registryFile;

constexpr uint32_t kDwordLimit = 4;

// The stored bytes, when they fit, become the setting's value. A value
// shorter than four bytes is taken as the little-endian number it holds.
void loadDword(platform::RegKey key, const SettingInfo& info, ServerSettings& settings) {
  uint8_t bytes[kDwordLimit] = {};
  uint32_t size = kDwordLimit;
  if (platform::regQueryValue(key, info.name, nullptr, bytes, size) != platform::ERROR_SUCCESS || size == 0) return;
  settings.*info.dword = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Read into a buffer of the setting's size, not into the setting itself, so
// that stored text without its terminator still leaves a terminated text
// that fills the setting at most (255 characters for RootDirectory) and
// nothing of the old one behind it.
void loadText(platform::RegKey key, const SettingInfo& info, ServerSettings& settings) {
  const size_t capacity = info.text.read(settings).size();
  std::vector<uint8_t> bytes(capacity * 2);
  auto size = static_cast<uint32_t>(bytes.size());
  if (platform::regQueryValue(key, info.name, nullptr, bytes.data(), size) != platform::ERROR_SUCCESS) return;
  std::u16string text;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    auto unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  setSettingText(settings, info, text, static_cast<int>(capacity) - 1);
}

void saveText(platform::RegKey key, const SettingInfo& info, const ServerSettings& settings) {
  const size_t capacity = info.text.read(settings).size();
  std::u16string data(settingText(settings, info).substr(0, capacity - 1));
  data.push_back(u'\0');
  std::vector<uint8_t> bytes(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(data[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(data[i] >> 8);
  }
  platform::regSetValue(key, info.name, platform::REG_SZ, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void saveDword(platform::RegKey key, const SettingInfo& info, const ServerSettings& settings) {
  uint32_t value = settings.*info.dword;
  uint8_t bytes[kDwordLimit] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  platform::regSetValue(key, info.name, platform::REG_DWORD, bytes, kDwordLimit);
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

int loadSettings() {
  platform::RegKey key = nullptr;
  if (platform::regOpenKey(g_registryFile, platform::RegistryRoot::LocalMachine, settingsKeyPath(), key) !=
      platform::ERROR_SUCCESS) {
    return 0;
  }
  ServerSettings& settings = serverSettings();
  for (const SettingInfo& info : kSettingTable) {
    if (info.isString()) {
      loadText(key, info, settings);
    } else {
      loadDword(key, info, settings);
    }
  }
  platform::regCloseKey(key);
  return 1;
}

int saveSettings() { return saveSettings(serverSettings()); }

int saveSettings(const ServerSettings& settings, const std::function<void(platform::RegKey)>& alsoSave) {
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
  // The caller goes on as if saved, but settings lost without a word would
  // only surprise at the next start.
  if (result != platform::ERROR_SUCCESS) {
    std::fprintf(stderr, "brantlow: settings not saved: %s\n", platform::regFailureText().c_str());
  }
  return 1;
}

}  // namespace brantlow
