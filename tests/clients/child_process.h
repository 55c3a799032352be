// The TFTP clients of the distribution, run as child processes for the
// black-box tests.
#pragma once

#include <sys/types.h>

#include <string>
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

}  // namespace brantlow::test
