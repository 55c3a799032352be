// The front end without a window: transfer rows on stdout, until SIGINT or
// SIGTERM.
#pragma once

#include "server/command_line.h"

namespace brantlow {

// The exit code: 0 after an orderly shutdown or a handover to a running
// copy, 1 when the server could not start.
int runHeadless(const CommandLine& commandLine);

}  // namespace brantlow
