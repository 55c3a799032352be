#include "settings/persistence.h"

#include <cstdlib>

namespace brantlow {

namespace {
std::string g_registryFile;
}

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
int loadSettings() { return 0; }
int saveSettings() { return saveSettings(serverSettings()); }
int saveSettings(const ServerSettings&) { return 1; }

}  // namespace brantlow
