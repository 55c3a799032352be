#include "platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace brantlow::platform {

SignalDescriptor::SignalDescriptor(std::initializer_list<int> numbers) {
  sigset_t set;
  sigemptyset(&set);
  for (int number : numbers) sigaddset(&set, number);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  // Blocked with nothing to read them, they would be lost for good.
  if (fd_ < 0) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The signals stay blocked: one that arrives during the last of the shutdown
// would otherwise end the process with it instead of the orderly exit code.
SignalDescriptor::~SignalDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool SignalDescriptor::take() {
  bool any = false;
  signalfd_siginfo info{};
  while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

TerminationSignals::TerminationSignals() : SignalDescriptor({SIGINT, SIGTERM}) {}

ReloadSignal::ReloadSignal() : SignalDescriptor({SIGHUP}) {}

}  // namespace brantlow::platform
