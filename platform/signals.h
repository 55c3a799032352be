// Signals as descriptors to wait on, so that a front end acts on them from
// its own loop rather than inside a signal handler: SIGINT and SIGTERM (a
// logout, systemd, Ctrl+C in a terminal) end it in good order, SIGHUP asks a
// daemon to read its settings again.
#pragma once

#include <initializer_list>

namespace brantlow::platform {

class SignalDescriptor {
 public:
  // Blocks the signals in the calling thread, and so in every thread it
  // starts afterwards: make it before any other thread starts, or a signal
  // may still be delivered to one of those and end the process.
  explicit SignalDescriptor(std::initializer_list<int> numbers);
  ~SignalDescriptor();
  SignalDescriptor(const SignalDescriptor&) = delete;
  SignalDescriptor& operator=(const SignalDescriptor&) = delete;

  // Readable once a signal has arrived; -1 when none could be made, and the
  // signals then keep their default action.
  int fd() const { return fd_; }
  // Takes every signal that has arrived; true when there was one.
  bool take();

 private:
  int fd_ = -1;
};

class TerminationSignals : public SignalDescriptor {
 public:
  TerminationSignals();
};

class ReloadSignal : public SignalDescriptor {
 public:
  ReloadSignal();
};

}  // namespace brantlow::platform
