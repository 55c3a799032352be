// What an install holds, below the prefix. The executable looks for its help
// files at <bindir>/../share/brantlow and for its icons in hicolor/scalable,
// so those rows are also where the installed window finds them.
#pragma once

#include <string>
#include <vector>

namespace brantlow::test {

struct InstalledFile {
  const char* path;  // below the prefix
  bool windowOnly;   // only a build with the window installs it
};

inline constexpr InstalledFile kInstalledFiles[] = {
    {"bin/brantlow", false},
    {"share/man/man1/brantlow.1", false},
    {"lib/systemd/system/brantlow.service", false},
    {"lib/sysusers.d/brantlow.conf", false},
    {"lib/tmpfiles.d/brantlow.conf", false},
    {"share/applications/brantlow.desktop", true},
    {"share/icons/hicolor/scalable/apps/brantlow.svg", true},
    {"share/icons/hicolor/scalable/apps/brantlow-small.svg", true},
    {"share/brantlow/help/Brantlow.htc", true},
    {"share/brantlow/help/Brantlow_pp.htp", true},
};

inline constexpr bool kBuildHasWindow = BRANTLOW_TEST_WITH_GUI != 0;

// The rows this build installs, or those it must leave out.
inline std::vector<std::string> installedFiles(bool wanted = true) {
  std::vector<std::string> result;
  for (const InstalledFile& file : kInstalledFiles) {
    bool installed = !file.windowOnly || kBuildHasWindow;
    if (installed == wanted) result.push_back(file.path);
  }
  return result;
}

// The value of the first `key=` line of a systemd unit or desktop entry.
inline std::string keyValue(const std::string& text, const std::string& key) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    start = end + 1;
  }
  return {};
}

}  // namespace brantlow::test
