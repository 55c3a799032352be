#include "ui/data_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace brantlow {

namespace {

std::string executableFolder() {
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string text(path, static_cast<size_t>(length));
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A relative path that climbs out of the data folders is never looked up.
bool safeRelative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::vector<std::string> dataFileCandidates(std::string_view relative) {
  std::vector<std::string> candidates;
  if (!safeRelative(relative)) return candidates;
  const std::string name(relative);

  const char* dataDir = std::getenv("BRANTLOW_DATA_DIR");
  if (dataDir != nullptr && *dataDir != '\0') candidates.push_back(std::string(dataDir) + "/" + name);

  std::string folder = executableFolder();
  if (!folder.empty()) {
    constexpr std::string_view kIcons = "icons/";
    if (relative.substr(0, kIcons.size()) == kIcons) {
      // Icons go where desktops look for them, not into the program's folder.
      candidates.push_back(folder + "/../share/icons/hicolor/scalable/apps/" + name.substr(kIcons.size()));
    } else {
      candidates.push_back(folder + "/../share/brantlow/" + name);
    }
  }

#ifdef BRANTLOW_SOURCE_RESOURCES
  candidates.push_back(std::string(BRANTLOW_SOURCE_RESOURCES) + "/" + name);
#endif
  return candidates;
}

std::string findDataFile(std::string_view relative) {
  for (const std::string& candidate : dataFileCandidates(relative)) {
    if (isRegularFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace brantlow
