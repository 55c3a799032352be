// The command line of both front ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brantlow {

struct CommandLine {
  bool headless = false;
  bool help = false;
  bool version = false;
  std::optional<uint32_t> port;
  std::optional<std::string> root;
  std::optional<std::string> address;
  bool readOnly = false;  // refuse every upload for this run
  std::string registryFile;  // empty: the default place
  int receiveThreads = 0;    // 0: chosen by the server
  std::string error;         // set when the command line could not be read
};

CommandLine parseCommandLine(int argc, char** argv);
std::string usageText(const char* program);

}  // namespace brantlow
