// Runs the installed program and the tools that check an install: a child
// process with its output in files, so a chatty child never blocks on a pipe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brantlow::test {

struct Finished {
  int status = -1;  // exit status, or -1 when killed or not started
  bool timedOut = false;
  std::string out;
  std::string err;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs `argv` to its end, killing it after `timeoutSeconds`.
Finished runCommand(const std::vector<std::string>& argv, int timeoutSeconds = 120,
                    const Environment& environment = {});

class Child {
 public:
  // Starts `argv` with stdout and stderr written to files in `folder`.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& folder, const Environment& environment = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string out() const;
  std::string err() const;
  void signal(int number) const;
  // Waits for the end; false when it did not end within the time.
  bool wait(int timeoutSeconds, int& status);

 private:
  pid_t pid_ = -1;
  std::filesystem::path outPath_;
  std::filesystem::path errPath_;
};

// True when `name` is an executable on PATH.
bool haveTool(const std::string& name);

}  // namespace brantlow::test
