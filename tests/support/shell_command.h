#pragma once

#include <string>

namespace brantlow::test {

// What a shell command printed and how it ended.
struct Ran {
  int status = -1;     // the exit code; -1 when it did not exit
  std::string output;  // stdout and stderr
};

Ran run(const std::string& command);

// Whether the shell finds `tool` on the PATH.
bool have(const char* tool);

}  // namespace brantlow::test
