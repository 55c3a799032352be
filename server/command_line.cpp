#include "server/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace brantlow {

namespace {

bool parseNumber(std::string_view text, uint64_t limit, uint64_t& value) {
  if (text.empty() || text.size() > 10) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= limit;
}

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine result;
  for (int i = 1; i < argc && result.error.empty(); ++i) {
    std::string_view argument = argv[i];
    std::string_view value;
    bool hasValue = false;
    if (argument.starts_with("--")) {
      if (size_t equals = argument.find('='); equals != std::string_view::npos) {
        value = argument.substr(equals + 1);
        argument = argument.substr(0, equals);
        hasValue = true;
      }
    }
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        result.error = "option " + std::string(argument) + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (argument == "--headless") {
      result.headless = true;
    } else if (argument == "--help" || argument == "-h") {
      result.help = true;
    } else if (argument == "--version" || argument == "-V") {
      result.version = true;
    } else if (argument == "--port" || argument == "-p") {
      uint64_t port = 0;
      if (!takeValue()) break;
      if (!parseNumber(value, 65535, port)) {
        result.error = "--port takes a UDP port from 0 to 65535, not '" + std::string(value) + "'";
      } else {
        result.port = static_cast<uint32_t>(port);
      }
    } else if (argument == "--root" || argument == "-r") {
      if (!takeValue()) break;
      result.root = std::string(value);
    } else if (argument == "--address" || argument == "-a") {
      if (!takeValue()) break;
      result.address = std::string(value);
    } else if (argument == "--read-only") {
      result.readOnly = true;
    } else if (argument == "--registry") {
      if (!takeValue()) break;
      if (value.empty()) result.error = "--registry needs a file name";
      result.registryFile = std::string(value);
    } else if (argument == "--receive-threads") {
      uint64_t count = 0;
      if (!takeValue()) break;
      if (!parseNumber(value, 64, count) || count == 0) {
        result.error = "--receive-threads takes a number from 1 to 64, not '" + std::string(value) + "'";
      } else {
        result.receiveThreads = static_cast<int>(count);
      }
    } else {
      result.error = "unknown option '" + std::string(argv[i]) + "'";
    }
  }
  return result;
}

std::string usageText(const char* program) {
  std::string name = program != nullptr ? program : "brantlow";
  return "Usage: " + name +
         " [OPTION]...\n"
         "A TFTP server: serves downloads and uploads under a root directory on one UDP port.\n"
         "Opens its window when a display is available, and runs headless otherwise.\n"
         "\n"
         "  --headless             run without a window; each change of a transfer row is\n"
         "                         printed on stdout, SIGINT or SIGTERM shuts down\n"
         "  --registry FILE        keep the settings in FILE (default\n"
         "                         $XDG_CONFIG_HOME/brantlow/registry.reg)\n"
         "  -p, --port N           serve UDP port N for this run (0: any free port)\n"
         "  -r, --root DIR         serve files under DIR for this run; without it and\n"
         "                         without RootDirectory the server does not start\n"
         "                         (the window asks for a folder)\n"
         "  -a, --address ADDR     serve on the IPv4 or IPv6 address ADDR for this run\n"
         "                         (an IPv6 link-local one as fe80::1%eth0; 0.0.0.0 for\n"
         "                         every IPv4 address, :: for every address)\n"
         "  --read-only            refuse every upload for this run, whatever AllowUploads\n"
         "                         says\n"
         "  --receive-threads N    receive with N threads, every transfer steered to one\n"
         "                         (default: one, and more up to the cores as transfers\n"
         "                         come to run side by side)\n"
         "  -h, --help             show this help and exit\n"
         "  -V, --version          show the version and exit\n"
         "\n"
         "--port, --root, --address and --read-only are not written back to the registry\n"
         "file.\n"
         "Exit status: 0 after an orderly shutdown or after handing over to a running copy,\n"
         "1 when the server could not start, 2 for a bad command line.\n";
}

}  // namespace brantlow
