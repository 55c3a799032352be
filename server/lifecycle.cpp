#include "server/lifecycle.h"

#include <cstdio>
#include <string>

#include "engine/engine.h"
#include "platform/instance.h"
#include "platform/net.h"
#include "settings/persistence.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

// What this run's command line replaced, so that the shutdown saves the
// stored values instead, unless the setting was changed again since.
struct Overrides {
  bool port = false;
  uint32_t portGiven = 0;
  uint32_t portStored = 0;
  bool root = false;
  std::u16string rootGiven;
  std::u16string rootStored;
};
Overrides g_overrides;

}  // namespace

std::string registryPath(const CommandLine& commandLine) {
  return commandLine.registryFile.empty() ? defaultRegistryFile() : commandLine.registryFile;
}

bool claimInstance(platform::SingleInstance& instance, const CommandLine& commandLine) {
  const std::string registry = registryPath(commandLine);
  if (instance.acquire(registry)) return true;
  std::fprintf(stderr, "brantlow: already running for %s; asked that copy to come to the front\n", registry.c_str());
  return false;
}

void reportServing() {
  if (servingIpv4Only()) std::fputs("brantlow: this system has no IPv6; serving IPv4 alone\n", stderr);
  std::string root = rootDirectoryUtf8(serverSettings());
  std::fprintf(stderr, "brantlow: serving %s on UDP port %u\n", root.empty() ? "." : root.c_str(),
               static_cast<unsigned>(serverBoundPort()));
}

void startUp(const CommandLine& commandLine) {
  setRegistryFile(registryPath(commandLine));
  loadSettings();
  ServerSettings& settings = serverSettings();
  g_overrides = {};
  if (commandLine.port) {
    g_overrides.port = true;
    g_overrides.portStored = settings.ServerPort;
    g_overrides.portGiven = settings.ServerPort = *commandLine.port;
  }
  if (commandLine.root) {
    g_overrides.root = true;
    g_overrides.rootStored = rootDirectoryText(settings);
    setRootDirectoryUtf8(settings, *commandLine.root);
    g_overrides.rootGiven = rootDirectoryText(settings);
  }
  normaliseSettings(NormaliseForm::StartUp);
  setReceiveThreadCount(commandLine.receiveThreads);
  setServerAddressOverride(commandLine.address ? &*commandLine.address : nullptr);
  platform::raiseDescriptorLimit();
  allocateBuffers();
}

void shutDown(SaveSettings save) {
  if (save == SaveSettings::Yes) {
    ServerSettings toSave;
    {
      EngineGuard guard;
      toSave = serverSettings();
    }
    if (g_overrides.port && toSave.ServerPort == g_overrides.portGiven) toSave.ServerPort = g_overrides.portStored;
    if (g_overrides.root && rootDirectoryText(toSave) == g_overrides.rootGiven) {
      setRootDirectory(toSave, g_overrides.rootStored);
    }
    saveSettings(toSave);
  }
  stopServer();
  freeBuffers();
}

bool applySettings(const ServerSettings& edited) {
  bool portChanged = false;
  {
    // The receive threads read the settings per request; under the engine
    // lock they see them all before or all after, and never a block size
    // outside its bounds.
    EngineGuard guard;
    ServerSettings& settings = serverSettings();
    portChanged = edited.ServerPort != settings.ServerPort;
    settings = edited;
    normaliseBounds(settings);
  }
  if (portChanged) {
    stopServer();
    startServer();
  }
  EngineGuard guard;
  normaliseTimeOutAndDisposition(serverSettings(), NormaliseForm::AfterProperties);
  return portChanged;
}

}  // namespace brantlow
