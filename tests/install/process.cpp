#include "process.h"

#include "tests/support/server_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace brantlow::test {

namespace {

// environ with `environment` applied: an empty value removes the variable.
std::vector<std::string> childEnvironment(const Environment& environment) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& change : environment) replaced = replaced || change.first == name;
    if (!replaced) result.push_back(text);
  }
  for (const auto& [name, value] : environment) {
    if (!value.empty()) result.push_back(name + "=" + value);
  }
  return result;
}

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& outPath,
            const std::filesystem::path& errPath, const Environment& environment) {
  std::vector<char*> args;
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> variables = childEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec, then 127 as a shell would.
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::setpgid(0, 0);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

bool waitFor(pid_t pid, int timeoutSeconds, int& status) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    int raw = 0;
    pid_t done = ::waitpid(pid, &raw, WNOHANG);
    if (done == pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      return true;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
}

std::filesystem::path scratchFile(const char* what) {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("brantlow-install-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + what);
}

}  // namespace

Finished runCommand(const std::vector<std::string>& argv, int timeoutSeconds, const Environment& environment) {
  Finished result;
  std::filesystem::path outPath = scratchFile(".out");
  std::filesystem::path errPath = scratchFile(".err");
  pid_t pid = spawn(argv, outPath, errPath, environment);
  if (pid > 0 && !waitFor(pid, timeoutSeconds, result.status)) {
    killGroup(pid);
    result.timedOut = true;
    result.status = -1;
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  std::error_code ignored;
  std::filesystem::remove(outPath, ignored);
  std::filesystem::remove(errPath, ignored);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& folder, const Environment& environment)
    : outPath_(folder / "child.out"), errPath_(folder / "child.err") {
  pid_ = spawn(argv, outPath_, errPath_, environment);
}

Child::~Child() {
  if (pid_ > 0) killGroup(pid_);
}

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

void Child::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

bool Child::wait(int timeoutSeconds, int& status) {
  if (pid_ <= 0) return false;
  if (!waitFor(pid_, timeoutSeconds, status)) return false;
  pid_ = -1;
  return true;
}

bool haveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace brantlow::test
