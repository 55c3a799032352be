// Start-up, settings changes and shutdown, shared by the window and the
// headless server.
#pragma once

#include <string>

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

// Load the settings, apply this run's --port and --root, normalise, allocate.
void startUp(const CommandLine& commandLine);
// Save (without this run's overrides, unless changed since), stop, free.
// A run that never served may end without saving: it then leaves the
// registry file exactly as it found it.
enum class SaveSettings { Yes, No };
void shutDown(SaveSettings save = SaveSettings::Yes);

// Puts settings edited in the Properties sheet in force, in this order: all
// written under the engine lock with the block-size rule, the server
// restarted when ServerPort changed (in any of its 32 bits), then the TimeOut
// and disposition rule. True when it restarted the server.
bool applySettings(const ServerSettings& edited);

}  // namespace brantlow
