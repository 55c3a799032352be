#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <memory>
#include <csignal>
#include <cstdio>

#include "engine/engine.h"
#include "platform/instance.h"
#include "settings/persistence.h"
#include "settings/settings.h"
#include "ui/help_viewer.h"
#include "server/lifecycle.h"
#include "ui/gui.h"
#include "ui/main_window.h"
#include "engine/transfer_monitor.h"

namespace brantlow {

namespace {

// Carries out the retransmission timers on the UI thread: a precise single
// shot aimed at the earliest deadline, re-aimed when an earlier one is armed.
class TimerDriver : public QObject {
 public:
  explicit TimerDriver(platform::TimerTable& timers) : timers_(timers) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
      runDueTimers();
      reschedule();
    });
    timers_.setWakeFunction(&TimerDriver::wake, this);
    reschedule();
  }
  ~TimerDriver() override { timers_.setWakeFunction(nullptr, nullptr); }

 private:
  // Any thread, under the table's lock: only posts.
  static void wake(void* context) {
    auto* self = static_cast<TimerDriver*>(context);
    if (self->posted_.exchange(true)) return;
    QMetaObject::invokeMethod(self, [self] {
      self->posted_.store(false);
      self->reschedule();
    }, Qt::QueuedConnection);
  }

  void reschedule() {
    int64_t wait = timers_.msUntilNext();
    if (wait < 0) {
      timer_.stop();
      return;
    }
    timer_.start(static_cast<int>(std::min<int64_t>(wait, 24 * 3600 * 1000)));
  }

  platform::TimerTable& timers_;
  QTimer timer_;
  std::atomic<bool> posted_{false};
};

// SIGINT and SIGTERM (a logout, systemd, Ctrl+C in the terminal) run the
// Close command, so that the settings are saved as on any orderly end.
int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
  char byte = 1;
  ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
  (void)ignored;
}

bool catchTerminationSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return true;
}

void releaseTerminationSignals() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  for (int& fd : g_signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

int runWindow(int argc, char** argv, const CommandLine& commandLine) {
  const std::string registry = commandLine.registryFile.empty() ? defaultRegistryFile() : commandLine.registryFile;
  platform::SingleInstance instance;
  if (!instance.acquire(registry)) {
    std::fprintf(stderr, "brantlow: already running for %s; asked that copy to come to the front\n",
                 registry.c_str());
    return 0;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName("Brantlow");
  QApplication::setApplicationVersion(BRANTLOW_VERSION);
  QApplication::setDesktopFileName("brantlow");
  // The window's own Close, not its last window closing, ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  startUp(commandLine);
  int code = 0;
  {
    TimerDriver timers(retransmitTimers());
    MainWindow window(mainWindowSize(QGuiApplication::primaryScreen()));
    application.setWindowIcon(window.windowIcon());
    QObject::connect(&window, &MainWindow::quitRequested, &application, [] { QCoreApplication::exit(0); });

    QSocketNotifier frontRequests(instance.requestFd(), QSocketNotifier::Read);
    frontRequests.setEnabled(instance.requestFd() >= 0);
    QObject::connect(&frontRequests, &QSocketNotifier::activated, &window, [&instance, &window] {
      if (instance.takeRequest()) window.bringToFront();
    });

    std::unique_ptr<QSocketNotifier> terminationNotifier;
    if (catchTerminationSignals()) {
      terminationNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
      QObject::connect(terminationNotifier.get(), &QSocketNotifier::activated, &window, [] {
        char bytes[16];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::exit(0);
      });
    }
    QObject::connect(&window, &MainWindow::serverStateReported, &window, [] {
      // For whoever runs the window from a terminal.
      if (serverRunning()) {
        std::string root = rootDirectoryUtf8(serverSettings());
        std::fprintf(stderr, "brantlow: serving %s on UDP port %u\n", root.empty() ? "." : root.c_str(),
                     static_cast<unsigned>(serverBoundPort()));
      } else if (StartFailure failure = lastStartFailure(); !failure.text.empty()) {
        std::fprintf(stderr, "brantlow: %s", failure.text.c_str());
      }
    });

    window.show();
    code = application.exec();

    closeHelpViewer();
    // Save, stop, free; the list's listener goes with the window, after the
    // receive thread has ended.
    shutDown();
    terminationNotifier.reset();
    releaseTerminationSignals();
  }
  (void)code;
  return 0;
}

}  // namespace brantlow
