// What an install holds, below the prefix. The executable looks for its help
// files at <bindir>/../share/brantlow and for its icons in hicolor/scalable,
// so those rows are also where the installed window finds them.
#pragma once

#include <string>
#include <vector>

namespace brantlow::test {

// Which builds install a file: both, only the one with the window, or only
// the headless-only one (whose package is brantlow-headless).
enum class Builds { Both, Window, Headless };

struct InstalledFile {
  const char* path;  // below the prefix
  Builds builds;
};

inline constexpr InstalledFile kInstalledFiles[] = {
    {"bin/brantlow", Builds::Both},
    {"share/man/man1/brantlow.1.gz", Builds::Both},
    {"lib/systemd/system/brantlow.service", Builds::Both},
    {"lib/systemd/system/brantlow.socket", Builds::Both},
    {"lib/sysusers.d/brantlow.conf", Builds::Both},
    {"lib/tmpfiles.d/brantlow.conf", Builds::Both},
    {"share/doc/brantlow/copyright", Builds::Window},
    {"share/doc/brantlow/changelog.gz", Builds::Window},
    {"share/applications/brantlow.desktop", Builds::Window},
    {"share/icons/hicolor/scalable/apps/brantlow.svg", Builds::Window},
    {"share/icons/hicolor/scalable/apps/brantlow-small.svg", Builds::Window},
    {"share/brantlow/help/Brantlow.htc", Builds::Window},
    {"share/brantlow/help/Brantlow_pp.htp", Builds::Window},
    {"share/doc/brantlow-headless/copyright", Builds::Headless},
    {"share/doc/brantlow-headless/changelog.gz", Builds::Headless},
};

inline constexpr bool kBuildHasWindow = BRANTLOW_TEST_WITH_GUI != 0;

// The rows this build installs, or those it must leave out.
inline std::vector<std::string> installedFiles(bool wanted = true) {
  std::vector<std::string> result;
  for (const InstalledFile& file : kInstalledFiles) {
    bool installed = file.builds == Builds::Both || (file.builds == Builds::Window) == kBuildHasWindow;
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
