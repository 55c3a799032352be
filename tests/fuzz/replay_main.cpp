// Runs a fuzz target over files and folders of inputs without libFuzzer, for
// the normal test run and for replaying a crash. A file ending in .seed is the
// text form (seed_format.h); any other file is a raw input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fuzz/seed_format.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifndef BRANTLOW_FUZZ_REQUEST_ONLY
#define BRANTLOW_FUZZ_REQUEST_ONLY false
#endif

namespace {

bool runFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  std::string bytes = content.str();
  std::vector<uint8_t> input(bytes.begin(), bytes.end());
  if (path.extension() == ".seed") {
    std::string error;
    input = brantlow::fuzz::compileSeed(bytes, BRANTLOW_FUZZ_REQUEST_ONLY, error);
    if (input.empty()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      return false;
    }
  }
  LLVMFuzzerTestOneInput(input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  bool ok = argc > 1;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path = argv[i];
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) files.push_back(entry.path());
    } else {
      files.push_back(path);
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::printf("%s\n", file.c_str());
      ok = runFile(file) && ok;
    }
  }
  return ok ? 0 : 1;
}
