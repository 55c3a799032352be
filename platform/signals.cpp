#include "platform/signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace brantlow::platform {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  // Blocked with nothing to read them, they would be lost for good.
  if (fd_ < 0) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The signals stay blocked: one that arrives during the last of the shutdown
// would otherwise end the process with it instead of the orderly exit code.
TerminationSignals::~TerminationSignals() {
  if (fd_ >= 0) ::close(fd_);
}

bool TerminationSignals::take() {
  bool any = false;
  signalfd_siginfo info{};
  while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
  return any;
}

}  // namespace brantlow::platform
