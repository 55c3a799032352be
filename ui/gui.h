// The desktop front end.
#pragma once

#include "server/command_line.h"

namespace brantlow {

// Runs the window until the program ends; the exit code.
int runWindow(int argc, char** argv, const CommandLine& commandLine);

}  // namespace brantlow
