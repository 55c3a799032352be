#include "platform/name_index.h"
#include "platform/ascii.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <utility>

namespace brantlow::platform {

namespace {

// A folder whose names changed less than this before it was read may change
// again within the same time stamp, which the file system keeps coarser than
// a nanosecond: its names are then read again at the next look-up.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

int64_t nowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

}  // namespace

NameIndex& NameIndex::shared() {
  static NameIndex index;
  return index;
}

bool NameIndex::read(const std::string& directory, Folder& folder) {
  const int64_t readAt = nowNs();
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return false;
  ++reads_;
  folder.byFolded.clear();
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto [at, added] = folder.byFolded.try_emplace(foldCase(name), name);
    if (!added && name < at->second) at->second = name;
  }
  ::closedir(dir);
  folder.kept = readAt - folder.modified >= kSettledNs;
  return true;
}

void NameIndex::makeRoom(size_t names) {
  while (!folders_.empty() && (folders_.size() >= kMostFolders || names_ + names > kMostNames)) {
    auto oldest = std::min_element(folders_.begin(), folders_.end(),
                                   [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
    names_ -= oldest->second.byFolded.size();
    folders_.erase(oldest);
  }
}

std::string NameIndex::find(const std::string& directory, std::string_view name) {
  struct stat info {};
  if (::stat(directory.empty() ? "." : directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  std::lock_guard lock(mutex_);
  auto found = folders_.find(directory);
  const bool current = found != folders_.end() && found->second.kept && found->second.device == info.st_dev &&
                       found->second.inode == info.st_ino && found->second.modified == nanoseconds(info.st_mtim) &&
                       found->second.changed == nanoseconds(info.st_ctim);
  if (!current) {
    if (found != folders_.end()) {
      names_ -= found->second.byFolded.size();
      folders_.erase(found);
    }
    Folder folder;
    folder.device = info.st_dev;
    folder.inode = info.st_ino;
    folder.modified = nanoseconds(info.st_mtim);
    folder.changed = nanoseconds(info.st_ctim);
    if (!read(directory, folder)) return {};
    if (folder.byFolded.size() > kMostNames) {
      auto match = folder.byFolded.find(foldCase(name));
      return match != folder.byFolded.end() ? match->second : std::string();
    }
    makeRoom(folder.byFolded.size());
    names_ += folder.byFolded.size();
    found = folders_.emplace(directory, std::move(folder)).first;
  }
  found->second.lastUse = ++uses_;
  auto match = found->second.byFolded.find(foldCase(name));
  return match != found->second.byFolded.end() ? match->second : std::string();
}

uint64_t NameIndex::folderReads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void NameIndex::clear() {
  std::lock_guard lock(mutex_);
  folders_.clear();
  names_ = 0;
}

}  // namespace brantlow::platform
