// SIGINT and SIGTERM (a logout, systemd, Ctrl+C in a terminal) as a
// descriptor to wait on, so that a front end ends in good order from its own
// loop rather than inside a signal handler.
#pragma once

namespace brantlow::platform {

class TerminationSignals {
 public:
  // Blocks both signals in the calling thread, and so in every thread it
  // starts afterwards: make it before any other thread starts, or a signal
  // may still be delivered to one of those and end the process.
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Readable once a signal has arrived; -1 when none could be made, and the
  // signals then keep their default action.
  int fd() const { return fd_; }
  // Takes every signal that has arrived; true when there was one.
  bool take();

 private:
  int fd_ = -1;
};

}  // namespace brantlow::platform
