#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "server/command_line.h"
#include "server/headless.h"
#include "server/messages.h"
#ifdef BRANTLOW_WITH_GUI
#include "ui/gui.h"

namespace {

bool displayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // A client that vanishes, or a file size limit, must fail a send or a
  // write, not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  brantlow::sendMessagesToStderr();

  brantlow::CommandLine commandLine = brantlow::parseCommandLine(argc, argv);
  if (!commandLine.error.empty()) {
    std::fprintf(stderr, "brantlow: %s\nTry 'brantlow --help' for more information.\n", commandLine.error.c_str());
    return 2;
  }
  if (commandLine.help) {
    std::fputs(brantlow::usageText("brantlow").c_str(), stdout);
    return 0;
  }
  if (commandLine.version) {
    std::printf("brantlow %s\n", BRANTLOW_VERSION);
    return 0;
  }
  if (!commandLine.headless) {
#ifdef BRANTLOW_WITH_GUI
    if (displayAvailable()) return brantlow::runWindow(argc, argv, commandLine);
    std::fputs("brantlow: no display found, running headless\n", stderr);
#else
    std::fputs("brantlow: built without the window, running headless\n", stderr);
#endif
  }
  return brantlow::runHeadless(commandLine);
}
