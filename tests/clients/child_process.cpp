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

std::string unescape(const std::string& cell) {
  std::string out;
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '\\' && i + 1 < cell.size()) {
      char next = cell[++i];
      out.push_back(next == 't' ? '\t' : next == 'n' ? '\n' : next);
    } else {
      out.push_back(cell[i]);
    }
  }
  return out;
}

bool parseRow(const std::string& line, RowLine& row) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  if (fields.size() != 8 || fields[0] != "row") return false;
  row.index = std::atoi(fields[1].c_str());
  for (size_t i = 0; i < 6; ++i) row.cells[i] = unescape(fields[i + 2]);
  return true;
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

ServerProcess::ServerProcess(const std::string& binary, const std::string& registry, const std::string& root) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  std::vector<std::string> args = {binary, "--headless", "--registry", registry, "--port", "0", "--root", root};
  std::vector<char*> argv = argvOf(args);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  if (pid_ < 0) {
    failure_ = "fork failed";
    return;
  }

  // The server says on stderr once it listens, and on which port.
  const std::string marker = " on UDP port ";
  int64_t deadline = nowMs() + 30'000;
  while (port_ == 0) {
    int64_t left = deadline - nowMs();
    if (left <= 0) {
      failure_ = "no word from the server within 30 s: " + stderrText_;
      break;
    }
    pollfd ready{stderrFd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
    if (!readSome(stderrFd_, stderrText_)) {
      failure_ = "the server ended before it listened: " + stderrText_;
      break;
    }
    size_t serving = stderrText_.find("brantlow: serving ");
    size_t end = serving == std::string::npos ? std::string::npos : stderrText_.find('\n', serving);
    if (end == std::string::npos) continue;
    size_t at = stderrText_.rfind(marker, end);
    if (at == std::string::npos || at < serving) {
      failure_ = "unexpected line: " + stderrText_.substr(serving, end - serving);
      break;
    }
    port_ = static_cast<uint16_t>(std::atoi(stderrText_.c_str() + at + marker.size()));
  }
  reader_ = std::thread([this] { readOutput(); });
}

ServerProcess::~ServerProcess() {
  terminate();
  if (reader_.joinable()) reader_.join();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stderrFd_ >= 0) ::close(stderrFd_);
}

int ServerProcess::terminate() {
  if (pid_ <= 0 || reaped_) return exitCode_;
  ::kill(pid_, SIGTERM);
  if (!reap(pid_, exitCode_, 20'000)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, exitCode_, 10'000);
    exitCode_ = -1;
  }
  reaped_ = true;
  return exitCode_;
}

std::vector<RowLine> ServerProcess::rows() const {
  std::lock_guard lock(mutex_);
  return rows_;
}

void ServerProcess::readOutput() {
  bool stdoutOpen = stdoutFd_ >= 0, stderrOpen = stderrFd_ >= 0;
  std::string chunk, ignored;
  while (stdoutOpen || stderrOpen) {
    pollfd ready[2] = {{stdoutOpen ? stdoutFd_ : -1, POLLIN, 0}, {stderrOpen ? stderrFd_ : -1, POLLIN, 0}};
    if (::poll(ready, 2, 1000) <= 0) continue;
    if (ready[1].revents != 0 && !readSome(stderrFd_, ignored)) stderrOpen = false;
    ignored.clear();
    if (ready[0].revents == 0) continue;
    chunk.clear();
    if (!readSome(stdoutFd_, chunk)) stdoutOpen = false;
    std::lock_guard lock(mutex_);
    pending_ += chunk;
    for (size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
      RowLine row;
      if (parseRow(pending_.substr(0, newline), row)) rows_.push_back(row);
      pending_.erase(0, newline + 1);
    }
  }
}

}  // namespace brantlow::test
