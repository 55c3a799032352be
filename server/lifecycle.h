// Start-up and shutdown, shared by the window and the headless server.
#pragma once

#include "server/command_line.h"

namespace brantlow {

// Load the settings, apply this run's --port and --root, normalise, allocate.
void startUp(const CommandLine& commandLine);
// Save (without this run's overrides, unless changed since), stop, free.
void shutDown();

int runHeadless(const CommandLine& commandLine);

}  // namespace brantlow
