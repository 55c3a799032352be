// The case-insensitive look-up of a name in a folder, without reading the
// folder for every name: each folder's names are kept folded, and the folder
// is read again only once it has changed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brantlow::platform {

class NameIndex {
 public:
  // What is kept is bounded: past kMostFolders folders or kMostNames names in
  // all, the folders used least recently are forgotten, and a folder of more
  // names than that is read for every look-up.
  static constexpr size_t kMostFolders = 256;
  static constexpr size_t kMostNames = 1'000'000;

  // The process's index, shared by every thread.
  static NameIndex& shared();

  // The entry of `directory` that equals `name` without ASCII letter case,
  // the first in byte order where several do; empty when none does or the
  // folder cannot be read. `directory` empty is the working directory.
  std::string find(const std::string& directory, std::string_view name);

  // How often a folder was read, for the tests and the benchmark.
  uint64_t folderReads() const;
  void clear();

 private:
  struct Folder {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t modified = 0;  // ns, st_mtim
    int64_t changed = 0;   // ns, st_ctim
    bool kept = false;     // false: read again at the next look-up
    uint64_t lastUse = 0;
    std::unordered_map<std::string, std::string> byFolded;  // folded name -> the entry that wins
  };

  bool read(const std::string& directory, Folder& folder);
  void makeRoom(size_t names);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;
  size_t names_ = 0;
  uint64_t uses_ = 0;
  uint64_t reads_ = 0;
};

}  // namespace brantlow::platform
