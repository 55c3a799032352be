// The headless server and the TFTP clients of the distribution, each run as a
// child process for the black-box tests.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brantlow::test {

struct ClientRun {
  bool started = false;  // false: the program could not be executed at all
  bool timedOut = false;
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs `argv` in `directory` with `input` on its stdin; killed after `timeoutMs`.
ClientRun runProgram(const std::vector<std::string>& argv, const std::string& directory, const std::string& input,
                     int timeoutMs);

// One line of the headless front end's stdout: a change of a transfer row.
struct RowLine {
  int index = -1;
  std::array<std::string, 6> cells;  // Status, Client IP, File, Mode, Start Time, Elapsed; unescaped
};

// `brantlow --headless` on a port of the system's choosing.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::string& registry, const std::string& root);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // 0 when the server never said that it listens; failure() says why.
  uint16_t port() const { return port_; }
  const std::string& failure() const { return failure_; }
  std::vector<RowLine> rows() const;
  // SIGTERM, as a service manager stops it; the exit code, or -1 when it had
  // to be killed.
  int terminate();

 private:
  void readOutput();

  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  uint16_t port_ = 0;
  std::string failure_;
  std::string stderrText_;
  mutable std::mutex mutex_;
  std::string pending_;
  std::vector<RowLine> rows_;
  std::thread reader_;
  int exitCode_ = -1;
  bool reaped_ = false;
};

}  // namespace brantlow::test
