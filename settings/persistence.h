// The settings kept between runs, in the registry file.
#pragma once

#include <functional>
#include <string>

#include "platform/registry.h"
#include "settings/settings.h"

namespace brantlow {

// --registry FILE, else $XDG_CONFIG_HOME/brantlow/registry.reg
// (~/.config/brantlow/registry.reg when XDG_CONFIG_HOME is unset or empty).
std::string defaultRegistryFile();
void setRegistryFile(const std::string& path);
const std::string& registryFile();

// 1 when the key was opened, 0 when it could not be (nothing changed).
int loadSettings();
// The settings as the registry file holds them now, read into `settings`
// for a reload, which must not put a file half read in force: empty when
// the file parsed, else why not, and `settings` is then to be dropped. The
// file does not parse when it cannot be read or lacks the program's key,
// when a line of the key holds no value that can be read, or when a
// setting's value is not of its type (REG_DWORD of four bytes, REG_SZ) or
// does not fit it. A setting the file lacks keeps the value it had.
std::string readSettingsWhole(ServerSettings& settings);

// Whether a save reached the file, and why not.
struct SettingsSave {
  bool saved = false;
  std::string failure;  // empty when saved
  explicit operator bool() const { return saved; }
};
// A failure to write leaves the file as it was, and is logged as well as
// returned, since the settings of this run would otherwise vanish unseen.
SettingsSave saveSettings();
// Saves `settings` in place of the program's record (the shutdown saves a
// copy without this run's command-line overrides). `alsoSave` may add values
// below the program's key (regSetKeyDword), which go into the same write.
SettingsSave saveSettings(const ServerSettings& settings, const std::function<void(platform::RegKey)>& alsoSave = {});

// The program's key, below HKEY_LOCAL_MACHINE, for those who keep values in
// a key below it.
std::u16string settingsKeyPath();

}  // namespace brantlow
