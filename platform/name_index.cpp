#include "platform/name_index.h"
#include "platform/ascii.h"
#include "platform/log.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace brantlow::platform {

namespace {

// A folder without a watch whose names changed less than this before it
// was read may change again within the same time stamp, which the file
// system keeps coarser than a nanosecond: its names are then read again at
// the next look-up.
constexpr int64_t kSettledNs = 2'000'000'000;
// What a folder's watch reports: its names coming and going (and, without
// asking, the folder going: IN_IGNORED).
constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

int64_t nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

int64_t nowNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return nanoseconds(now);
}

}  // namespace

NameIndex::NameIndex(size_t mostNames, bool notices)
    : mostNames_(mostNames), notices_(notices ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1) {}

NameIndex::~NameIndex() {
  if (notices_ >= 0) ::close(notices_);
}

NameIndex& NameIndex::shared() {
  static NameIndex index;
  return index;
}

void NameIndex::watch(const std::string& directory, const FolderKey& key, Folder& folder) {
  if (notices_ < 0 || folder.watch >= 0) return;
  // Without a watch (the system's limit of them reached), the folder's
  // times tell of its changes.
  const int watch = ::inotify_add_watch(notices_, directory.empty() ? "." : directory.c_str(), kWatched);
  if (watch < 0) return;
  // A watch still known for a folder whose inode was since reused is this
  // folder's now.
  if (auto stale = byWatch_.find(watch); stale != byWatch_.end() && stale->second != key) {
    if (auto other = folders_.find(stale->second); other != folders_.end()) other->second.watch = -1;
  }
  byWatch_[watch] = key;
  folder.watch = watch;
}

bool NameIndex::read(const std::string& directory, const FolderKey& key, Folder& folder) {
  folder.readAt = nowNs(CLOCK_MONOTONIC);
  const int64_t wallAt = nowNs(CLOCK_REALTIME);
  // Watched before it is read: a change while it is read is told after.
  watch(directory, key, folder);
  DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
  if (dir == nullptr) return false;
  ++reads_;
  folder.byFolded.clear();
  size_t count = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++count > mostNames_) {
      ::closedir(dir);
      folder.byFolded.clear();
      return tooLarge(directory, key);
    }
    added(folder, name);
  }
  ::closedir(dir);
  folder.current = folder.watch >= 0 || wallAt - folder.modified >= kSettledNs;
  return true;
}

bool NameIndex::tooLarge(const std::string& directory, const FolderKey& key) {
  if (tooLarge_.insert(key).second) {
    logMessage("the folder " + (directory.empty() ? std::string(".") : directory) + " holds more than " +
               std::to_string(mostNames_) + " names: its names are found only as they are written, not without " +
               "letter case");
  }
  return false;
}

void NameIndex::added(Folder& folder, std::string_view name) {
  auto [at, isNew] = folder.byFolded.try_emplace(foldCase(name), Entry{std::string(name)});
  if (isNew) {
    // Past the bound, the next look-up reads the folder and gives it up.
    if (folder.byFolded.size() > mostNames_) folder.current = false;
    return;
  }
  if (at->second.winner == name) return;
  at->second.shared = true;
  if (name < at->second.winner) at->second.winner = name;
}

void NameIndex::removed(Folder& folder, std::string_view name) {
  auto at = folder.byFolded.find(foldCase(name));
  if (at == folder.byFolded.end() || at->second.winner != name) return;
  // Which of the others wins now only a read can tell.
  if (at->second.shared) {
    folder.current = false;
    return;
  }
  folder.byFolded.erase(at);
}

void NameIndex::applyNotices() {
  if (notices_ < 0) return;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(notices_, buffer, sizeof buffer);
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + notice->len);
      // Notices were lost: no folder's names can be trusted.
      if ((notice->mask & IN_Q_OVERFLOW) != 0) {
        for (auto& [directory, folder] : folders_) folder.current = false;
        continue;
      }
      auto watched = byWatch_.find(notice->wd);
      if (watched == byWatch_.end()) continue;
      auto folder = folders_.find(watched->second);
      if (folder == folders_.end()) continue;
      Folder& changed = folder->second;
      if ((notice->mask & IN_IGNORED) != 0) {
        // The folder is gone (or its file system): so is its watch.
        byWatch_.erase(watched);
        changed.watch = -1;
        forget(folder);
      } else if (notice->len > 0) {
        const size_t before = changed.byFolded.size();
        if ((notice->mask & (IN_CREATE | IN_MOVED_TO)) != 0) added(changed, notice->name);
        if ((notice->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) removed(changed, notice->name);
        names_ = names_ + changed.byFolded.size() - before;
        changed.noticed = true;
      }
    }
  }
}

void NameIndex::forget(Folders::iterator folder) {
  if (folder->second.watch >= 0) {
    ::inotify_rm_watch(notices_, folder->second.watch);
    byWatch_.erase(folder->second.watch);
  }
  names_ -= folder->second.byFolded.size();
  folders_.erase(folder);
}

void NameIndex::makeRoom(size_t names) {
  // The folder being read is the one used last, and is never the one to go.
  while (folders_.size() > 1 && (folders_.size() > kMostFolders || names_ + names > mostNames_)) {
    forget(std::min_element(folders_.begin(), folders_.end(),
                            [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; }));
  }
}

std::string NameIndex::find(const std::string& directory, std::string_view name) {
  // A read that starts after this moment sees every change made before it,
  // and so serves this look-up as well as the one that made it: look-ups
  // that wait for a read in progress do not read the folder again.
  const int64_t askedAt = nowNs(CLOCK_MONOTONIC);
  struct stat info {};
  if (::stat(directory.empty() ? "." : directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  std::lock_guard lock(mutex_);
  applyNotices();
  const FolderKey key{info.st_dev, info.st_ino};
  if (tooLarge_.count(key) != 0) return {};
  auto found = folders_.try_emplace(key).first;
  Folder& folder = found->second;
  folder.lastUse = ++uses_;
  if (folder.modified != nanoseconds(info.st_mtim) || folder.changed != nanoseconds(info.st_ctim)) {
    if (folder.watch >= 0 && folder.noticed) {
      // The watch told of the change: the names are up to date already.
      folder.modified = nanoseconds(info.st_mtim);
      folder.changed = nanoseconds(info.st_ctim);
    } else {
      // A change that no notice told of: a network or user-space file
      // system tells only of what this machine did there.
      folder.current = false;
    }
  }
  folder.noticed = false;
  if (!folder.current && folder.readAt < askedAt) {
    names_ -= folder.byFolded.size();
    folder.modified = nanoseconds(info.st_mtim);
    folder.changed = nanoseconds(info.st_ctim);
    if (!read(directory, key, folder)) {
      folder.byFolded.clear();
      forget(found);
      return {};
    }
    makeRoom(folder.byFolded.size());
    names_ += folder.byFolded.size();
  }
  auto match = folder.byFolded.find(foldCase(name));
  return match != folder.byFolded.end() ? match->second.winner : std::string();
}

uint64_t NameIndex::folderReads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void NameIndex::clear() {
  std::lock_guard lock(mutex_);
  while (!folders_.empty()) forget(folders_.begin());
  tooLarge_.clear();
  names_ = 0;
}

}  // namespace brantlow::platform
