// The case-insensitive look-up of a name in a folder, without reading the
// folder for every name: each folder's names are kept folded and kept up to
// date from the system's notices of its changes (inotify), so that a folder
// is read once, and again only when those notices were lost.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace brantlow::platform {

class NameIndex {
 public:
  // What is kept is bounded: past kMostFolders folders or kMostNames names in
  // all, the folders used least recently are forgotten; a folder of more
  // names than kMostNames is not indexed at all, its names then found only
  // as they are written.
  static constexpr size_t kMostFolders = 256;
  static constexpr size_t kMostNames = 1'000'000;

  // For the tests: `mostNames` in place of kMostNames, and without notices
  // as where the system has no inotify to spare.
  explicit NameIndex(size_t mostNames = kMostNames, bool notices = true);
  ~NameIndex();
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;

  // The process's index, shared by every thread.
  static NameIndex& shared();

  // The entry of `directory` that equals `name` without ASCII letter case,
  // the first in byte order where several do; empty when none does, the
  // folder cannot be read, or it holds too many names to index.
  // `directory` empty is the working directory.
  std::string find(const std::string& directory, std::string_view name);

  // How often a folder was read, for the tests and the benchmark.
  uint64_t folderReads() const;
  // The descriptor that the notices of changes come on, -1 without one: the
  // index holds it for its whole life.
  int noticeDescriptor() const { return notices_; }
  void clear();

 private:
  struct Entry {
    std::string winner;   // the entry of this folded name that a look-up finds
    bool shared = false;  // other entries have had the same folded name
  };
  // A folder is known by its device and inode, whatever name it is asked by.
  using FolderKey = std::pair<dev_t, ino_t>;
  struct FolderKeyHash {
    size_t operator()(const FolderKey& key) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(key.first) * 0x9E3779B97F4A7C15u ^ key.second);
    }
  };
  struct Folder {
    // A folder is read again when its times change, unless its watch told
    // of the change (`noticed`, since the last look-up).
    int watch = -1;
    bool noticed = false;
    int64_t modified = 0;  // ns, st_mtim
    int64_t changed = 0;   // ns, st_ctim
    bool current = false;  // false: read again at the next look-up
    int64_t readAt = 0;    // when its last read began, on the monotonic clock
    uint64_t lastUse = 0;
    std::unordered_map<std::string, Entry> byFolded;  // folded name -> its entry
  };
  using Folders = std::unordered_map<FolderKey, Folder, FolderKeyHash>;

  bool read(const std::string& directory, const FolderKey& key, Folder& folder);
  void watch(const std::string& directory, const FolderKey& key, Folder& folder);
  void forget(Folders::iterator folder);
  void makeRoom(size_t names);
  // The notices that came since the last look-up, applied to the folders.
  void applyNotices();
  void added(Folder& folder, std::string_view name);
  void removed(Folder& folder, std::string_view name);
  bool tooLarge(const std::string& directory, const FolderKey& key);

  const size_t mostNames_;
  mutable std::mutex mutex_;
  int notices_ = -1;
  Folders folders_;
  std::unordered_map<int, FolderKey> byWatch_;  // a watch -> its folder
  std::set<FolderKey> tooLarge_;                // folders of more names than the bound
  size_t names_ = 0;
  uint64_t uses_ = 0;
  uint64_t reads_ = 0;
};

}  // namespace brantlow::platform
