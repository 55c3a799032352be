// Start-up, settings changes and shutdown, shared by the window and the
// headless server.
#pragma once

#include <functional>
#include <string>

#include "engine/engine.h"
#include "platform/registry.h"
#include "server/command_line.h"
#include "settings/settings.h"

namespace brantlow {

namespace platform {
class SingleInstance;
}

// The registry file of this run: --registry FILE, else the default place.
std::string registryPath(const CommandLine& commandLine);
// Takes the one copy per registry file. When another copy holds it, asks
// that copy to come to the front, says so on stderr and returns false: the
// front end then ends with 0, the registry file untouched.
bool claimInstance(platform::SingleInstance& instance, const CommandLine& commandLine);
// Where the running server serves, on stderr, for whoever started it from a
// terminal.
void reportServing();
// The same for a start that failed: the port and what went wrong.
void reportStartFailure(const StartFailure& failure);

// Load the settings, apply this run's --port, --root and --read-only,
// normalise, allocate.
void startUp(const CommandLine& commandLine);
// The metrics page served at MetricsAddress from now on (none when it is
// empty), on a thread of its own: after startUp. The reason, naming the
// address, when it cannot be.
std::string startMetrics();
// Where the metrics page is served, as http://127.0.0.1:9469/metrics (the
// port the system chose for a port 0); empty when it is not.
std::string metricsUrl();
// Save (without this run's overrides, unless changed since), stop, free.
// A run that never served may end without saving: it then leaves the
// registry file exactly as it found it.
// `alsoSave` adds values below the program's key to the same write (the
// window keeps its place there).
enum class SaveSettings { Yes, No };
void shutDown(SaveSettings save = SaveSettings::Yes, const std::function<void(platform::RegKey)>& alsoSave = {});

// Puts settings edited in the Properties sheet in force, in this order: all
// written with the bounds, the server restarted when what its sockets and
// slots are made from changed (ServerPort in any of its 32 bits,
// ServerAddress, MaxConnections), then the TimeOut and disposition rule, and
// the whole handed to the engine. True when it restarted the server.
bool applySettings(const ServerSettings& edited);
// Whether putting `edited` in force over `current` restarts the server. A
// socket passed by the service manager has its own port and address, so
// that only MaxConnections restarts it.
bool needsRestart(const ServerSettings& current, const ServerSettings& edited);

// SIGHUP: the registry file read again, this run's --port and --root kept
// over it, and put in force as the Properties sheet puts its values, the
// rules of its RemapFile read anew: running transfers run on, and only what
// a change needs restarts. A file that does not parse (settings/persistence.h
// says when), a RemapFile that does not or a MetricsAddress that is not an
// address changes nothing; nor does a restart that fails, after which the
// server serves as before. `problem` says why in each case.
struct Reloaded {
  bool applied = false;
  std::string problem;
};
Reloaded reloadSettings();

// A failed start in words: what went wrong, and the way out for the window
// ("Properties") or for the command line (--port, ServerPort).
enum class Face { Window, Headless };
std::string startFailureReason(const StartFailure& failure);
std::string startFailureAdvice(const StartFailure& failure, const ServerSettings& settings, Face face);

}  // namespace brantlow
