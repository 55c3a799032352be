#include "server/lifecycle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/remap.h"
#include "platform/address.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/prefixes.h"
#include "platform/unicode.h"
#include "platform/uploads.h"
#include "server/metrics_endpoint.h"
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
  bool readOnly = false;
  uint32_t uploadsStored = 0;
};
Overrides g_overrides;

// Serves the engine's counters, read without any lock a transfer takes.
MetricsEndpoint& metricsEndpoint() {
  static MetricsEndpoint endpoint([] { return metricsSnapshot(); });
  return endpoint;
}

std::string metricsAddressOf(const ServerSettings& settings) {
  return platform::utf16ToUtf8(std::u16string_view(settings.MetricsAddress));
}

// The hidden files of uploads that a killed server left in the root: at the
// program's start only, since a restart of the server keeps its transfers.
void removeLeftovers(const std::string& root) {
  if (root.empty()) return;
  if (const int removed = platform::removeLeftoverUploads(root.c_str()); removed > 0) {
    platform::logMessage("removed " + std::to_string(removed) + " unfinished upload" + (removed == 1 ? "" : "s") +
                         " left in " + root);
  }
}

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
  std::fprintf(stderr, "brantlow: serving %s on UDP port %u\n", root.c_str(), static_cast<unsigned>(serverBoundPort()));
}

void reportStartFailure(const StartFailure& failure) {
  // A setting in the way is told with its way out, on one line.
  if (failure.setting != StartFailure::Setting::None) {
    std::fprintf(stderr, "brantlow: %s: %s\n", startFailureReason(failure).c_str(),
                 startFailureAdvice(failure, serverSettings(), Face::Headless).c_str());
    return;
  }
  std::fprintf(stderr, "brantlow: cannot serve UDP port %u: %s\n",
               static_cast<unsigned>(serverSettings().ServerPort & 0xFFFF), startFailureReason(failure).c_str());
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
  if (commandLine.readOnly) {
    g_overrides.readOnly = true;
    g_overrides.uploadsStored = std::min<uint32_t>(settings.AllowUploads, 1);  // as normalised
    settings.AllowUploads = 0;
  }
  normaliseSettings(NormaliseForm::StartUp);
  setReceiveThreadCount(commandLine.receiveThreads);
  setServerAddressOverride(commandLine.address ? &*commandLine.address : nullptr);
  platform::raiseDescriptorLimit();
  removeLeftovers(rootDirectoryUtf8(settings));
  // Hands the engine the settings just loaded, with the buffers.
  allocateBuffers();
}

std::string startMetrics() { return metricsEndpoint().start({metricsAddressOf(serverSettings())}); }

std::string metricsUrl() { return metricsEndpoint().url(); }

void shutDown(SaveSettings save, const std::function<void(platform::RegKey)>& alsoSave) {
  if (save == SaveSettings::Yes) {
    ServerSettings toSave = serverSettings();
    if (g_overrides.port && toSave.ServerPort == g_overrides.portGiven) toSave.ServerPort = g_overrides.portStored;
    if (g_overrides.root && rootDirectoryText(toSave) == g_overrides.rootGiven) {
      setRootDirectory(toSave, g_overrides.rootStored);
    }
    if (g_overrides.readOnly && toSave.AllowUploads == 0) toSave.AllowUploads = g_overrides.uploadsStored;
    saveSettings(toSave, alsoSave);
  }
  metricsEndpoint().stop();
  stopServer();
  freeBuffers();
}

namespace {

// The record's texts are always terminated within their buffers.
std::u16string_view serverAddress(const ServerSettings& settings) { return settings.ServerAddress; }

// An IPv6 link-local address names no interface by itself: the system
// cannot bind it without its %interface.
bool linkLocalWithoutZone(const std::string& text) {
  const std::optional<platform::Address> address = platform::Address::parse(text);
  if (!address || !address->isV6()) return false;
  return IN6_IS_ADDR_LINKLOCAL(&address->v6().sin6_addr) && address->v6().sin6_scope_id == 0;
}

}  // namespace

bool needsRestart(const ServerSettings& current, const ServerSettings& edited) {
  // The sockets are bound to the port and the address, and the slots are
  // made for MaxConnections: each takes effect only with a new start. The
  // rest is read per request.
  ServerSettings bounded = edited;
  normaliseBounds(bounded);
  const bool ownSocket = !servingInheritedSocket();
  return bounded.MaxConnections != current.MaxConnections ||
         (ownSocket && (bounded.ServerPort != current.ServerPort || serverAddress(bounded) != serverAddress(current)));
}

namespace {

// The rules of RemapFile, read anew, handed over with the settings. Its
// field or the reload checked the file; one spoilt since leaves the rules
// in force as they were rather than serve without any.
void useWithRules(const ServerSettings& settings) {
  RemapFile remap = readRemapRules(settings);
  if (remap.error.empty()) return useSettings(settings, std::move(remap.rules));
  platform::logMessage("remap file " + remap.error + "; the rules in force stay");
  useSettings(settings);
}

// The metrics page moved from `before` to MetricsAddress; where the new
// address cannot be served, the page stays where it was.
void moveMetrics(const std::string& before) {
  const std::string problem = metricsEndpoint().start({metricsAddressOf(serverSettings())});
  if (problem.empty()) return;
  platform::logMessage(problem);
  if (!before.empty()) metricsEndpoint().start({before});
}

}  // namespace

bool applySettings(const ServerSettings& edited) {
  ServerSettings& settings = serverSettings();
  const bool restart = needsRestart(settings, edited);
  const std::string metricsBefore = metricsAddressOf(settings);
  settings = edited;
  normaliseBounds(settings);
  // A restart starts with the new bounds; the engine then serves the whole
  // of the edited settings, handed over at once, so that a request sees
  // them all or none of them.
  if (restart) restartServer();
  normaliseTimeOutAndDisposition(settings, NormaliseForm::AfterProperties);
  useWithRules(settings);
  if (metricsAddressOf(settings) != metricsBefore) moveMetrics(metricsBefore);
  return restart;
}

Reloaded reloadSettings() {
  // From the defaults, as a start reads the file.
  ServerSettings read;
  if (std::string problem = readSettingsWhole(read); !problem.empty()) return {false, problem};
  const uint32_t portStored = read.ServerPort;
  const std::u16string rootStored(rootDirectoryText(read));
  if (g_overrides.port) read.ServerPort = g_overrides.portGiven;
  if (g_overrides.root) setRootDirectory(read, g_overrides.rootGiven);
  // --read-only holds for the whole run, whatever the file says now.
  const uint32_t uploadsStored = std::min<uint32_t>(read.AllowUploads, 1);
  if (g_overrides.readOnly) read.AllowUploads = 0;
  // What the Properties sheet checks at the fields.
  if (RemapFile remap = readRemapRules(read); !remap.error.empty()) return {false, "remap file " + remap.error};
  // A list that does not read would let nobody in, and is no list to serve by.
  if (const std::string clients = allowedClientsUtf8(read); !clients.empty()) {
    if (platform::PrefixSet::Read list = platform::PrefixSet::read(clients); !list.set) {
      return {false, "AllowedClients: \"" + list.badEntry + "\" is not an address or a prefix"};
    }
  }
  std::string problem;
  if (const std::string metrics = metricsAddressOf(read); !metrics.empty() && !parseMetricsAddress(metrics, problem)) {
    return {false, problem};
  }
  const ServerSettings before = serverSettings();
  const bool wasRunning = serverRunning();
  applySettings(read);
  if (wasRunning && !serverRunning()) {
    const std::string reason = startFailureReason(lastStartFailure());
    applySettings(before);
    return {false, "the server could not start with them (" + reason + ") and serves as before"};
  }
  // What the shutdown writes back in place of this run's --port, --root and
  // --read-only.
  g_overrides.portStored = portStored;
  g_overrides.rootStored = rootStored;
  g_overrides.uploadsStored = uploadsStored;
  return {true, {}};
}

std::string startFailureReason(const StartFailure& failure) {
  std::string text = failure.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (failure.error != 0) text += std::string(" (") + std::strerror(failure.error) + ")";
  return text;
}

std::string startFailureAdvice(const StartFailure& failure, const ServerSettings& settings, Face face) {
  const bool window = face == Face::Window;
  switch (failure.setting) {
    case StartFailure::Setting::RootDirectory:
      return window ? "No folder is chosen to serve. Choose one with Connect, or in Properties."
                    : "give --root DIR or set RootDirectory";
    case StartFailure::Setting::AllowedClients:
      return window ? "The list of allowed clients cannot be read. Correct it on the Network page of Properties."
                    : "list addresses and prefixes such as 192.0.2.7, 192.0.2.0/24 or fd00::/8, separated by "
                      "commas or blanks";
    case StartFailure::Setting::RemapFile:
      return window ? "Correct the remap file, or choose another on the Network page of Properties."
                    : "correct the remap file, or name another with RemapFile";
    case StartFailure::Setting::None:
      break;
  }
  // The socket takes the low 16 bits of the setting.
  const unsigned port = settings.ServerPort & 0xFFFF;
  const std::string udpPort = "UDP port " + std::to_string(port);
  switch (failure.error) {
    case EADDRINUSE:
      return udpPort + " is in use by another program" +
             (window ? ". Choose another port in Properties." : "; choose another with --port or ServerPort");
    case EACCES:
    case EPERM:
      if (port != 0 && port < 1024) {
        return udpPort + " needs root or the CAP_NET_BIND_SERVICE capability" +
               (window ? ". Choose a port above 1023 in Properties, or give Brantlow that capability."
                       : "; choose a port above 1023 with --port or ServerPort, or grant that capability");
      }
      break;
    case EADDRNOTAVAIL:
      return "The address " + failure.address + " is not an address of this computer" +
             (window ? ". Choose another on the Network page of Properties, or leave it empty to serve on every "
                       "address."
                     : "; choose another with --address or ServerAddress, or leave it empty for every address");
    case EINVAL:
      if (linkLocalWithoutZone(failure.address)) {
        return "The address " + failure.address + " is link-local and needs its interface, as in " + failure.address +
               "%eth0" +
               (window ? ". Add the %interface on the Network page of Properties."
                       : "; add the %interface to --address or ServerAddress");
      }
      break;
    default:
      break;
  }
  if (!window) return {};
  return std::string("The server could not start: ") + (failure.error != 0 ? std::strerror(failure.error) : "") +
         ". Check the settings in Properties.";
}

}  // namespace brantlow
