#include "ui/gui.h"

#include <QApplication>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/engine.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/timers.h"
#include "server/lifecycle.h"
#include "settings/persistence.h"
#include "ui/help_viewer.h"
#include "ui/main_window.h"
#include "ui/posting.h"
#include "ui/window_state.h"

namespace brantlow {

namespace {

// Carries out the retransmission timers on the UI thread: a precise single
// shot aimed at the earliest deadline, re-aimed when an earlier one is armed.
class TimerDriver : public QObject {
 public:
  explicit TimerDriver(platform::TimerTable& timers) : timers_(timers), wake_(this, [this] { reschedule(); }) {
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
  // Any thread that arms a timer, with whatever engine locks it holds (a
  // slot's, on the packet path): only posts.
  static void wake(void* context) { static_cast<TimerDriver*>(context)->wake_.ask(); }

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
  CoalescedPost wake_;
};

}  // namespace

int runWindow(int argc, char** argv, const CommandLine& commandLine) {
  // Before Qt's threads and the engine's start, so that only the window's
  // loop sees these signals.
  platform::TerminationSignals termination;
  platform::SingleInstance instance;
  if (!claimInstance(instance, commandLine)) return 0;

  QApplication application(argc, argv);
  QApplication::setApplicationName("Brantlow");
  QApplication::setApplicationVersion(BRANTLOW_VERSION);
  QApplication::setDesktopFileName("brantlow");
  // The window's own Close, not its last window closing, ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  startUp(commandLine);
  // The window goes on without its metrics page; stderr says why.
  if (const std::string problem = startMetrics(); !problem.empty()) platform::logMessage(problem);
  {
    TimerDriver timers(retransmitTimers());
    // Where the last run left the window, or about 800 x 450 in the middle
    // of the screen on a first start.
    const WindowPlacement placement = loadWindowPlacement(registryFile());
    MainWindow window(placedGeometry(placement, QGuiApplication::primaryScreen()).size());
    window.setCommandLine(commandLine);
    window.applyPlacement(placement);
    application.setWindowIcon(window.windowIcon());
    QObject::connect(&window, &MainWindow::quitRequested, &application, [] { QCoreApplication::exit(0); });

    QSocketNotifier frontRequests(instance.requestFd(), QSocketNotifier::Read);
    frontRequests.setEnabled(instance.requestFd() >= 0);
    QObject::connect(&frontRequests, &QSocketNotifier::activated, &window, [&instance, &window] {
      if (instance.takeRequest()) window.bringToFront();
    });

    // A logout, systemd or Ctrl+C in the terminal runs the Close command, so
    // that the settings are saved as on any orderly end.
    std::unique_ptr<QSocketNotifier> closeRequests;
    if (termination.fd() >= 0) {
      closeRequests = std::make_unique<QSocketNotifier>(termination.fd(), QSocketNotifier::Read);
      QObject::connect(closeRequests.get(), &QSocketNotifier::activated, &window, [&termination, &window] {
        if (termination.take()) window.quitNow();
      });
    }
    QObject::connect(&window, &MainWindow::serverStateReported, &window, [] {
      // For whoever runs the window from a terminal.
      if (serverRunning()) {
        reportServing();
      } else if (StartFailure failure = lastStartFailure(); !failure.text.empty()) {
        reportStartFailure(failure);
      }
    });

    window.show();
    application.exec();

    closeHelpViewer();
    // Save (the window's place with the settings, in one write), stop, free;
    // the list's listeners go with the window, after the receive threads
    // have ended.
    const WindowPlacement last = window.placement();
    shutDown(SaveSettings::Yes, [&last](platform::RegKey key) { saveWindowPlacement(key, last); });
  }
  return 0;
}

}  // namespace brantlow
