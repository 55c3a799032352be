#include "server/headless.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/transfer_monitor.h"
#include "platform/clock.h"
#include "platform/instance.h"
#include "platform/mainloop.h"
#include "platform/signals.h"
#include "server/lifecycle.h"
#include "server/output_lines.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void printError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The refused requests on stderr, where `journalctl -u brantlow` shows them,
// bounded by the rate limit. The listener runs on a receive thread: it only
// posts lines to the main loop, and arms a timer for the line that tells how
// many a second left out.
class RefusalLines {
 public:
  explicit RefusalLines(platform::MainLoop& loop) : loop_(loop) {
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ >= 0) loop_.watchReadable(timerFd_, [this] { onTimer(); });
  }
  ~RefusalLines() {
    if (timerFd_ < 0) return;
    loop_.unwatch(timerFd_);
    ::close(timerFd_);
  }
  RefusalLines(const RefusalLines&) = delete;
  RefusalLines& operator=(const RefusalLines&) = delete;

  // Any thread.
  void report(const Refusal& refusal) {
    std::lock_guard lock(mutex_);
    const int64_t now = platform::monotonicMs();
    RefusalRateLimit::Verdict verdict = limit_.admit(now);
    std::string text = verdict.before.value_or(std::string());
    if (verdict.print) text += refusalLine(refusal);
    if (!text.empty()) loop_.post([text = std::move(text)] { printError(text); });
    if (verdict.firstLeftOut) arm(limit_.dueAtMs() - now);
  }

  // On the main loop, once the server has stopped.
  void finish() {
    std::lock_guard lock(mutex_);
    if (std::optional<std::string> line = limit_.finish()) printError(*line);
  }

 private:
  void arm(int64_t inMs) {
    if (timerFd_ < 0) return;
    inMs = std::max<int64_t>(inMs, 1);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(inMs / 1000);
    when.it_value.tv_nsec = static_cast<long>(inMs % 1000) * 1000000L;
    ::timerfd_settime(timerFd_, 0, &when, nullptr);
  }

  void onTimer() {
    uint64_t expirations = 0;
    if (::read(timerFd_, &expirations, sizeof expirations) < 0) return;
    std::optional<std::string> line;
    {
      // Never written under the lock that a receive thread may wait for.
      std::lock_guard lock(mutex_);
      const int64_t now = platform::monotonicMs();
      line = limit_.flush(now);
      if (!line && limit_.leftOutPending()) arm(limit_.dueAtMs() - now);  // woken a little early
    }
    if (line) printError(*line);
  }

  platform::MainLoop& loop_;
  std::mutex mutex_;
  RefusalRateLimit limit_;
  int timerFd_ = -1;
};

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
  RefusalLines refusals(loop);
  monitor.setRefusalListener([&refusals](const Refusal& refusal) { refusals.report(refusal); });
  // Nothing reads a finished row back here, so memory stays flat however
  // many transfers the server carries.
  monitor.keepFinishedRows(false);
  monitor.createList();

  startUp(commandLine);
  loop.attachTimers(retransmitTimers(), runDueTimers);

  int code = 0;
  const StartResult started = startServer();
  if (!started) {
    const StartFailure& failure = *started.failure;
    reportStartFailure(failure);
    std::string advice = startFailureAdvice(failure, serverSettings(), Face::Headless);
    if (failure.setting == StartFailure::Setting::None && !advice.empty()) printError("brantlow: " + advice + "\n");
    code = 1;
  } else {
    reportServing();
    code = loop.run();
  }
  // A start that failed changes nothing in the registry file: the stored
  // values were never in use.
  shutDown(started ? SaveSettings::Yes : SaveSettings::No);
  loop.runPending();
  refusals.finish();
  monitor.setListener(nullptr);
  monitor.setRefusalListener(nullptr);
  return code;
}

}  // namespace brantlow
