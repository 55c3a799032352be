#include "server/headless.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "engine/transfer_monitor.h"
#include "platform/instance.h"
#include "platform/mainloop.h"
#include "platform/signals.h"
#include "server/lifecycle.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

// row<TAB>index<TAB>cells..., with \, tab and newline inside a cell written
// as \\, \t and \n and every other control character as \xNN, so that one
// change is always one line and no client's text can steer the terminal.
std::string rowLine(int index, const TransferRow& row) {
  std::string line = "row\t" + std::to_string(index);
  for (const std::string& cell : row.cells) {
    line.push_back('\t');
    forEachControl(
        cell,
        [&line](std::string_view text) {
          for (char c : text) {
            if (c == '\\') line.push_back('\\');
            line.push_back(c);
          }
        },
        [&line](unsigned code) {
          line += code == '\t' ? "\\t" : code == '\n' ? "\\n" : controlEscape(code);
        });
  }
  line.push_back('\n');
  return line;
}

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string startFailureAdvice(const StartFailure& failure, uint32_t port) {
  std::string text = failure.text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string message = "brantlow: cannot serve UDP port " + std::to_string(port & 0xFFFF) + ": " + text + " (" +
                        std::strerror(failure.error) + ")";
  if (failure.error == EACCES && (port & 0xFFFF) < 1024) {
    message += "; ports below 1024 need root or CAP_NET_BIND_SERVICE, or choose another with --port";
  } else if (failure.error == EADDRINUSE) {
    message += "; another program holds this port, choose another with --port";
  }
  return message + "\n";
}

}  // namespace

int runHeadless(const CommandLine& commandLine) {
  // Before any thread starts, so that only the loop sees these signals.
  platform::TerminationSignals termination;
  platform::MainLoop loop;
  loop.watchReadable(termination.fd(), [&termination, &loop] {
    if (termination.take()) loop.quit(0);
  });

  platform::SingleInstance instance;
  if (!claimInstance(instance, commandLine)) return 0;
  loop.watchReadable(instance.requestFd(), [&instance] {
    if (instance.takeRequest()) {
      std::fprintf(stderr, "brantlow: another copy asked this one to come to the front\n");
      printLine("front\n");
    }
  });

  TransferMonitor& monitor = TransferMonitor::instance();
  monitor.setListener([&loop](int index, const TransferRow& row) {
    // Called on the engine's thread: hand the line to the main loop rather
    // than write to a pipe that may be full.
    loop.post([line = rowLine(index, row)] { printLine(line); });
  });
  // Nothing reads a finished row back here, so memory stays flat however
  // many transfers the server carries.
  monitor.keepFinishedRows(false);
  monitor.createList();

  startUp(commandLine);
  loop.attachTimers(retransmitTimers(), runDueTimers);

  int code = 0;
  const bool started = startServer() == 0;
  if (!started) {
    std::fputs(startFailureAdvice(lastStartFailure(), serverSettings().ServerPort).c_str(), stderr);
    code = 1;
  } else {
    reportServing();
    code = loop.run();
  }
  // A start that failed changes nothing in the registry file: the stored
  // values were never in use.
  shutDown(started ? SaveSettings::Yes : SaveSettings::No);
  loop.runPending();
  monitor.setListener(nullptr);
  return code;
}

}  // namespace brantlow
