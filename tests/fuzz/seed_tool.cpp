// Compiles the text seeds of a folder into raw inputs for libFuzzer:
//   fuzz_seeds dispatch|request SOURCE_DIR OUTPUT_DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/fuzz/seed_format.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "dispatch") != 0 && std::strcmp(argv[1], "request") != 0)) {
    std::fprintf(stderr, "usage: %s dispatch|request SOURCE_DIR OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const bool requestOnly = std::strcmp(argv[1], "request") == 0;
  std::filesystem::create_directories(argv[3]);
  int failures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2])) {
    if (entry.path().extension() != ".seed") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string error;
    std::vector<uint8_t> input = brantlow::fuzz::compileSeed(text.str(), requestOnly, error);
    if (input.empty()) {
      std::fprintf(stderr, "%s: %s\n", entry.path().c_str(), error.c_str());
      ++failures;
      continue;
    }
    std::filesystem::path out = std::filesystem::path(argv[3]) / entry.path().stem();
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  return failures == 0 ? 0 : 1;
}
