#include "tests/support/headless_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace brantlow::test {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace {

// Digits of a number into `text`, which ends them; safe between fork and exec.
void putNumber(char* text, long number) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number > 0);
  while (count > 0) *text++ = digits[--count];
  *text = '\0';
}

}  // namespace

HeadlessProcess::HeadlessProcess(const std::vector<std::string>& arguments, rlim_t fileSizeLimit)
    : HeadlessProcess(arguments, Launch{fileSizeLimit, {}, {}, {}}) {}

HeadlessProcess::HeadlessProcess(const std::vector<std::string>& arguments, const Launch& launch) {
  const char* binary = std::getenv("BRANTLOW_BINARY");
  if (binary == nullptr || *binary == '\0') ADD_FAILURE() << "BRANTLOW_BINARY does not name the built brantlow";
  std::string program = binary != nullptr ? binary : "brantlow";
  std::vector<std::string> words = launch.wrapper;
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Made before the fork, but for the child's own pid.
  std::vector<std::string> variables = launch.environment;
  for (char** variable = environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
  char listenPid[48] = "LISTEN_PID=";
  std::string listenFds = "LISTEN_FDS=" + std::to_string(launch.listenSockets.size());
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  if (!launch.listenSockets.empty()) {
    envp.push_back(listenFds.data());
    envp.push_back(listenPid);
  }
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  if (pid_ == 0) {
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (launch.fileSizeLimit != RLIM_INFINITY) {
      rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!launch.listenSockets.empty()) {
      putNumber(listenPid + 11, static_cast<long>(::getpid()));
      // Each above all the sockets first, so that none is overwritten
      // before it has moved; dup2 onto itself would keep close-on-exec.
      const int above = 3 + static_cast<int>(launch.listenSockets.size()) + 64;
      for (size_t i = 0; i < launch.listenSockets.size(); ++i) {
        ::dup2(launch.listenSockets[i], above + static_cast<int>(i));
      }
      for (size_t i = 0; i < launch.listenSockets.size(); ++i) {
        ::dup2(above + static_cast<int>(i), 3 + static_cast<int>(i));
        ::close(above + static_cast<int>(i));
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

HeadlessProcess::~HeadlessProcess() {
  if (!exitCode_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void HeadlessProcess::stopReadingStdout() {
  readingOut_ = false;
  if (outFd_ >= 0) ::fcntl(outFd_, F_SETPIPE_SZ, 4096);
}

void HeadlessProcess::pump(int ms) {
  pollfd fds[2] = {{readingOut_ ? outFd_ : -1, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, ms) <= 0) return;
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    char buffer[4096];
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(got));
    } else {
      // End of output: stop polling this pipe.
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

bool HeadlessProcess::reap(bool wait) {
  if (exitCode_) return true;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
  if (got != pid_) return false;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool HeadlessProcess::waitFor(const std::string& stream, std::string_view text, int ms) {
  int64_t deadline = nowMs() + ms;
  for (;;) {
    if (stream.find(text) != std::string::npos) return true;
    if (!listening() || nowMs() >= deadline) return false;
    pump(static_cast<int>(std::min<int64_t>(50, deadline - nowMs())));
  }
}

bool HeadlessProcess::waitForStdout(std::string_view text, int ms) { return waitFor(out_, text, ms); }
bool HeadlessProcess::waitForStderr(std::string_view text, int ms) { return waitFor(err_, text, ms); }

uint16_t HeadlessProcess::waitForPort(int ms) {
  const std::string_view marker = "on UDP port ";
  int64_t deadline = nowMs() + ms;
  for (;;) {
    size_t at = err_.find(marker);
    size_t end = at == std::string::npos ? at : err_.find('\n', at);
    if (end != std::string::npos) return static_cast<uint16_t>(std::stoul(err_.substr(at + marker.size())));
    if (!listening() || nowMs() >= deadline) return 0;
    pump(static_cast<int>(std::min<int64_t>(50, deadline - nowMs())));
  }
}

void HeadlessProcess::signal(int number) {
  if (!exitCode_) ::kill(pid_, number);
}

std::optional<int> HeadlessProcess::waitForExit(int ms) {
  int64_t deadline = nowMs() + ms;
  while (!reap(false)) {
    if (nowMs() >= deadline) return std::nullopt;
    if (listening()) {
      pump(20);
    } else {
      ::usleep(10000);
    }
  }
  // Whatever it wrote last.
  for (int i = 0; i < 50 && listening(); ++i) pump(200);
  return exitCode_;
}

std::string HeadlessProcess::transcript() const { return "--- stdout:\n" + out_ + "--- stderr:\n" + err_; }

std::vector<std::vector<std::string>> rowLines(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("row\t")) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab = line.find('\t');; tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

int countOf(std::string_view text, std::string_view needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace brantlow::test
