#include "tests/faults/child_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace brantlow::test {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ChildServer::ChildServer(const std::string& root, const std::string& registry, rlim_t fileSizeLimit) {
  const char* binary = std::getenv("BRANTLOW_BINARY");
  if (binary == nullptr || *binary == '\0') return;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  std::vector<std::string> arguments = {binary, "--headless", "--registry", registry, "--port", "0", "--root", root};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    rlimit limit{fileSizeLimit, fileSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  const std::string marker = "on UDP port ";
  for (int64_t deadline = nowMs() + 30000; nowMs() < deadline && running();) {
    size_t at = err_.find(marker);
    if (at != std::string::npos && err_.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::atoi(err_.c_str() + at + marker.size()));
      break;
    }
    pump(100);
  }
}

ChildServer::~ChildServer() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void ChildServer::pump(int ms) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, ms) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(got));
  }
}

bool ChildServer::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    err_ += WIFSIGNALED(status) ? "[ended by signal " + std::to_string(WTERMSIG(status)) + "]\n"
                                : "[exited with " + std::to_string(WEXITSTATUS(status)) + "]\n";
    pid_ = -1;
    return false;
  }
  return true;
}

bool ChildServer::waitForOutput(const std::string& text, int ms) {
  for (int64_t deadline = nowMs() + ms; nowMs() < deadline;) {
    if (out_.find(text) != std::string::npos) return true;
    pump(50);
  }
  return out_.find(text) != std::string::npos;
}

std::optional<int> ChildServer::stop(int ms) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  for (int64_t deadline = nowMs() + ms; nowMs() < deadline;) {
    pump(20);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      pump(0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return std::nullopt;
}

}  // namespace brantlow::test
