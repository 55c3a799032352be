#include "server/headless.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.h"
#include "engine/transfer_monitor.h"
#include "platform/clock.h"
#include "platform/instance.h"
#include "platform/line_writer.h"
#include "platform/log.h"
#include "platform/mainloop.h"
#include "platform/signals.h"
#include "server/lifecycle.h"
#include "server/messages.h"
#include "server/output_lines.h"
#include "server/systemd.h"
#include "settings/persistence.h"
#include "settings/settings.h"

namespace brantlow {

namespace {

// How long the end of a run waits for a reader to take what is left.
constexpr int kDrainMs = 2000;

// What the run writes: the rows on stdout, the refusals and messages on
// stderr, each through a bounded queue that the main loop writes as the
// descriptor takes it. A reader that stops (a pipe left open under `less`,
// a journal that is stuck) costs dropped lines, never a resend, a signal or
// memory.
class Output {
 public:
  explicit Output(platform::MainLoop& loop) : loop_(loop), rows_(STDOUT_FILENO), errors_(STDERR_FILENO) {
    for (platform::LineWriter* writer : {&rows_, &errors_}) {
      loop_.watchWritable(
          writer->fd(), [writer] { return writer->pending(); }, [writer] { writer->writeSome(); });
    }
  }
  ~Output() {
    loop_.unwatch(rows_.fd());
    loop_.unwatch(errors_.fd());
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Any thread. A queue that was empty wakes the loop, which waits for room
  // to write only while there is something to write.
  void row(std::string line) {
    if (rows_.push(std::move(line))) loop_.wake();
  }
  void error(std::string line) {
    if (errors_.push(std::move(line))) loop_.wake();
  }
  // On the main loop: what waits, with the readers given kDrainMs in all.
  void drain() {
    const int64_t until = platform::monotonicMs() + kDrainMs;
    rows_.drain(kDrainMs);
    errors_.drain(static_cast<int>(std::max<int64_t>(until - platform::monotonicMs(), 0)));
  }

 private:
  platform::MainLoop& loop_;
  platform::LineWriter rows_;
  platform::LineWriter errors_;
};

// The lower layers' messages while the headless run lasts: one line each
// on the queue of stderr.
std::atomic<Output*> g_output{nullptr};
void toOutput(std::string_view message) {
  if (Output* output = g_output.load()) output->error("brantlow: " + std::string(message) + "\n");
}

// The refused requests on stderr, where `journalctl -u brantlow` shows them,
// bounded by the rate limit. The listener runs on a receive thread: it only
// queues lines, and arms a timer for the line that tells how many a second
// left out.
class RefusalLines {
 public:
  RefusalLines(platform::MainLoop& loop, Output& output, const systemd::JournalLines& journal)
      : loop_(loop), output_(output), journal_(journal) {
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
    if (verdict.before) output_.error(std::move(*verdict.before));
    if (verdict.print) {
      output_.error(refusalLine(refusal));
      // The journal's entry keeps to the same bound as the line.
      if (journal_.active()) loop_.post([this, entry = systemd::journalEntryOf(refusal)] { journal_.write(entry); });
    }
    if (verdict.firstLeftOut) arm(limit_.dueAtMs() - now);
  }

  // On the main loop, once the server has stopped.
  void finish() {
    std::lock_guard lock(mutex_);
    if (std::optional<std::string> line = limit_.finish()) output_.error(std::move(*line));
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
    std::lock_guard lock(mutex_);
    const int64_t now = platform::monotonicMs();
    if (std::optional<std::string> line = limit_.flush(now)) {
      output_.error(std::move(*line));
    } else if (limit_.leftOutPending()) {
      arm(limit_.dueAtMs() - now);  // woken a little early
    }
  }

  platform::MainLoop& loop_;
  Output& output_;
  const systemd::JournalLines& journal_;
  std::mutex mutex_;
  RefusalRateLimit limit_;
  int timerFd_ = -1;
};

// What `systemctl status brantlow` shows.
std::string statusNow() {
  const std::string root = rootDirectoryUtf8(serverSettings());
  const MetricsSnapshot metrics = metricsSnapshot();
  return systemd::statusText(
      {root.empty() ? "." : root, serverBoundPort(), metrics.transfersRunning, metrics.bytesSent});
}

// The sockets a socket unit passed: one, served in place of ServerPort and
// ServerAddress, or none. False, said on stderr, when they cannot be served.
bool takeSocketUnitSockets() {
  const systemd::InheritedSockets inherited = systemd::takeInheritedSockets();
  if (!inherited.error.empty()) {
    std::fprintf(stderr, "brantlow: %s\n", inherited.error.c_str());
    return false;
  }
  if (inherited.sockets.size() > 1) {
    std::fprintf(stderr,
                 "brantlow: systemd passed %zu sockets, and Brantlow serves one: give the socket unit one "
                 "ListenDatagram= (with BindIPv6Only=both it serves IPv4 and IPv6)\n",
                 inherited.sockets.size());
    return false;
  }
  if (!inherited.sockets.empty()) setInheritedSocket(inherited.sockets.front());
  return true;
}

void reload(systemd::StatusUpdates& status, Output& output) {
  systemd::notifyReloading();
  const Reloaded reloaded = reloadSettings();
  if (reloaded.applied) {
    output.error("brantlow: settings read again from " + registryFile() + "\n");
  } else {
    output.error("brantlow: settings not reloaded: " + reloaded.problem + "\n");
  }
  status.ready();
}

}  // namespace

int runHeadless(const CommandLine& commandLine) {
  // Before any thread starts, so that only the loop sees these signals.
  platform::TerminationSignals termination;
  platform::MainLoop loop;
  loop.watchReadable(termination.fd(), [&termination, &loop] {
    if (termination.take()) loop.quit(0);
  });
  platform::ReloadSignal reloadSignal;
  // Taken at once: no child may take them for its own.
  if (!takeSocketUnitSockets()) return 1;

  platform::SingleInstance instance;
  if (!claimInstance(instance, commandLine)) return 0;
  Output output(loop);
  g_output.store(&output);
  platform::setLogSink(toOutput);
  loop.watchReadable(instance.requestFd(), [&instance, &output] {
    if (instance.takeRequest()) {
      output.error("brantlow: another copy asked this one to come to the front\n");
      output.row("front\n");
    }
  });

  TransferMonitor& monitor = TransferMonitor::instance();
  // Under systemd each refusal and each transfer that ended also goes to the
  // journal, with fields to search by. Called on the engine's threads, under
  // the monitor's lock: the line and the entry are only queued.
  const systemd::JournalLines journal;
  monitor.setListener([&output, &loop, &journal](int index, const TransferRow& row) {
    output.row(rowLine(index, row));
    if (!row.running && journal.active()) {
      loop.post([&journal, entry = systemd::journalEntryOf(row)] { journal.write(entry); });
    }
  });
  RefusalLines refusals(loop, output, journal);
  monitor.setRefusalListener([&refusals](const Refusal& refusal) { refusals.report(refusal); });
  // Nothing reads a finished row back here, so memory stays flat however
  // many transfers the server carries.
  monitor.keepFinishedRows(false);
  monitor.createList();

  startUp(commandLine);
  loop.attachTimers(retransmitTimers(), runDueTimers);
  // What start-up said comes before what the start says.
  output.drain();

  int code = 0;
  const StartResult started = startServer();
  const std::string metricsProblem = started ? startMetrics() : std::string();
  if (!started) {
    const StartFailure& failure = *started.failure;
    reportStartFailure(failure);
    // A setting in the way came with its way out, on the line above.
    std::string advice = startFailureAdvice(failure, serverSettings(), Face::Headless);
    if (failure.setting == StartFailure::Setting::None && !advice.empty()) output.error("brantlow: " + advice + "\n");
    code = 1;
  } else if (!metricsProblem.empty()) {
    output.error("brantlow: " + metricsProblem + "\n");
    code = 1;
  } else {
    reportServing();
    if (const std::string url = metricsUrl(); !url.empty()) output.error("brantlow: metrics at " + url + "\n");
    systemd::StatusUpdates status(loop, statusNow);
    loop.watchReadable(reloadSignal.fd(), [&reloadSignal, &status, &output] {
      if (reloadSignal.take()) reload(status, output);
    });
    code = loop.run();
    loop.unwatch(reloadSignal.fd());
    systemd::notifyStopping();
  }
  // A start that failed changes nothing in the registry file: the stored
  // values were never in use.
  shutDown(code == 0 ? SaveSettings::Yes : SaveSettings::No);
  loop.runPending();
  refusals.finish();
  monitor.setListener(nullptr);
  monitor.setRefusalListener(nullptr);
  sendMessagesToStderr();
  g_output.store(nullptr);
  output.drain();
  return code;
}

}  // namespace brantlow
