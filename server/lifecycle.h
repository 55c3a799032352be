// Start-up and shutdown, shared by the window and the headless server.
#pragma once

#include "server/command_line.h"
#include "settings/settings.h"

namespace brantlow {

// Load the settings, apply this run's --port and --root, normalise, allocate.
void startUp(const CommandLine& commandLine);
// Save (without this run's overrides, unless changed since), stop, free.
void shutDown();

// Puts settings edited in the Properties sheet in force, in this order: all
// written under the engine lock with the block-size rule, the server
// restarted when ServerPort changed (in any of its 32 bits), then the TimeOut
// and disposition rule. True when it restarted the server.
bool applySettings(const ServerSettings& edited);

int runHeadless(const CommandLine& commandLine);

}  // namespace brantlow
