// The built brantlow (BRANTLOW_BINARY) as a child process, with its stdout
// and stderr collected, for tests that see it only from outside.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brantlow::test {

// Generous, for a loaded machine with two cores and sanitizers.
inline constexpr int kProcessWaitMs = 30000;

// How the child is started beyond its arguments.
struct Launch {
  // The child's writes beyond it fail (brantlow ignores SIGXFSZ), as on a
  // full disk.
  rlim_t fileSizeLimit = RLIM_INFINITY;
  // Handed over as systemd hands a socket unit's sockets: as descriptors 3
  // on, with LISTEN_FDS counting them and LISTEN_PID naming the child.
  std::vector<int> listenSockets;
  // NAME=value each, beside the test's own environment.
  std::vector<std::string> environment;
  // A program, given by its full path, and its words, run in front of
  // brantlow's, which it ends by exec'ing them (unshare, sh -c).
  std::vector<std::string> wrapper;
};

class HeadlessProcess {
 public:
  explicit HeadlessProcess(const std::vector<std::string>& arguments, rlim_t fileSizeLimit = RLIM_INFINITY);
  HeadlessProcess(const std::vector<std::string>& arguments, const Launch& launch);
  ~HeadlessProcess();  // kills what still runs
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  // Collects output until `text` appears on stdout (or stderr), the process
  // ends, or the time is up; true when it appeared.
  bool waitForStdout(std::string_view text, int ms = kProcessWaitMs);
  bool waitForStderr(std::string_view text, int ms = kProcessWaitMs);
  // The port of the start-up line "... on UDP port N"; 0 when none came.
  uint16_t waitForPort(int ms = kProcessWaitMs);

  // Collects what the process writes for up to `ms`.
  void collect(int ms) { pump(ms); }
  // Leaves stdout unread, as a pipe under a pager left open is, its buffer
  // shrunk to one page so that it fills at once; and reads it again.
  void stopReadingStdout();
  void readStdoutAgain() { readingOut_ = true; }
  bool running() { return !reap(false); }

  void signal(int number);
  // The exit code (128 + the signal when one ended it); nothing when it is
  // still running after `ms`.
  std::optional<int> waitForExit(int ms = kProcessWaitMs);

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Everything seen, for failure messages.
  std::string transcript() const;

 private:
  bool waitFor(const std::string& stream, std::string_view text, int ms);
  void pump(int ms);
  bool reap(bool wait);
  bool listening() const { return (readingOut_ && outFd_ >= 0) || errFd_ >= 0; }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool readingOut_ = true;
  std::string out_;
  std::string err_;
  std::optional<int> exitCode_;
};

// The stdout lines that start with "row\t", split at their tabs.
std::vector<std::vector<std::string>> rowLines(const std::string& out);

// How often `needle` occurs in `text`, overlapping occurrences included.
int countOf(std::string_view text, std::string_view needle);

}  // namespace brantlow::test
