#include "tests/clients/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace brantlow::test {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits up to `ms` for the child; true once it was reaped.
bool reap(pid_t pid, int& exitCode, int ms) {
  int64_t deadline = nowMs() + ms;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (got < 0 && errno != EINTR) return true;
    if (nowMs() >= deadline) return false;
    ::usleep(10'000);
  }
}

// Reads what is there; false at the end of the stream.
bool readSome(int fd, std::string& into) {
  char buffer[8192];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<size_t>(got));
    return true;
  }
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

ClientRun runProgram(const std::vector<std::string>& args, const std::string& directory, const std::string& input,
                     int timeoutMs) {
  ClientRun run;
  int in[2], out[2], status[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv = argvOf(args);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    int error = 0;
    if (::chdir(directory.c_str()) == 0) ::execvp(argv[0], argv.data());
    error = errno;
    // Tells the parent that the program is not there to run.
    (void)!::write(status[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(status[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(status[0]);
    return run;
  }
  int execError = 0;
  run.started = ::read(status[0], &execError, sizeof execError) != static_cast<ssize_t>(sizeof execError);
  ::close(status[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);

  int64_t deadline = nowMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0) {
      run.timedOut = true;
      break;
    }
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, 1000))) > 0 && !readSome(out[0], run.output)) break;
  }
  ::close(out[0]);
  if (run.timedOut) ::kill(pid, SIGKILL);
  if (!reap(pid, run.exitCode, 10'000)) {
    ::kill(pid, SIGKILL);
    reap(pid, run.exitCode, 10'000);
  }
  if (!run.started) run.output = std::string("cannot run ") + args[0] + ": " + std::strerror(execError);
  return run;
}

}  // namespace brantlow::test
