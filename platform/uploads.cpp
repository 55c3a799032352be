#include "platform/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/paths.h"

namespace brantlow::platform {

namespace {

// The components of a name below the root, without empty ones and ".".
std::vector<std::string_view> componentsOf(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::string_view part : PathComponents(name)) {
    if (part != ".") parts.push_back(part);
  }
  // A name that ends in a separator names a folder, never a file.
  if (endsWithSeparator(name)) parts.emplace_back();
  return parts;
}

// `relative` below `rootFd`, a folder, without a step outside the root: a
// link may lead anywhere below it, but not above.
int openFolderBeneath(int rootFd, const std::string& relative) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = relative.empty() ? "." : relative.c_str();
  long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A kernel without openat2: one component at a time, following no link.
  int folder = ::openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::string_view part : componentsOf(relative)) {
    if (folder < 0) break;
    int next = ::openat(folder, std::string(part).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    folder = next;
  }
  return folder;
}

constexpr size_t kHiddenRandomBytes = 16;  // written as twice as many hex digits

// A name no client can guess: the prefix and 128 random bits. Where the
// file system keeps it visible, another client could otherwise download the
// upload in progress or put its own in its place.
void hiddenName(char* out) {
  uint8_t random[kHiddenRandomBytes] = {};
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t read = ::getrandom(random + got, sizeof random - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) break;
    got += static_cast<size_t>(read);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  char* at = out + std::snprintf(out, kNameCapacity, "%s", kHiddenUploadPrefix);
  for (const uint8_t byte : random) {
    *at++ = kHex[byte >> 4];
    *at++ = kHex[byte & 0xF];
  }
  *at = '\0';
}

// Whether `name` is exactly a name that hiddenName makes.
bool isHiddenUploadFile(std::string_view name) {
  const std::string_view prefix(kHiddenUploadPrefix);
  if (name.size() != prefix.size() + 2 * kHiddenRandomBytes || name.substr(0, prefix.size()) != prefix) return false;
  return name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An upload's file is locked while its upload runs, so that a start of the
// server can tell a leftover of a process that ended from the upload of
// one that runs.
void markInProgress(FileHandle file) { ::flock(file, LOCK_EX | LOCK_NB); }

// Tries fresh hidden names in `upload.hidden` until `place` takes one: 0, or
// the first failure other than a name already taken (EEXIST when every try
// found one), with `upload.hidden` left empty.
template <typename Place>
int placeUnderHiddenName(PendingUpload& upload, Place place) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    hiddenName(upload.hidden);
    error = place(upload.hidden);
    if (error == 0) return 0;
    if (error != EEXIST) break;
  }
  upload.hidden[0] = '\0';
  return error;
}

// Gives the file without a name a name in `folder`.
int linkUnnamed(FileHandle file, int folder, const char* name) {
  if (::linkat(file, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
  // Only a privileged process may link by the descriptor alone.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);
  return ::linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

std::atomic<uint64_t> g_folderFlushes{0};
std::atomic<bool> g_hiddenNamesAlways{false};

// The folder's new entry goes to the disk as well as the file's blocks, so
// that a name put in place survives a power cut. The folder is held open
// only as a path; flushing takes a descriptor that reads it. A file system
// that cannot flush a folder (EINVAL) has nothing to flush.
bool flushFolder(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  if (flushed) g_folderFlushes.fetch_add(1, std::memory_order_relaxed);
  return flushed;
}

// The replaced file's permission bits go to its replacement.
void keepPermissions(FileHandle file, const PendingUpload& upload) {
  struct stat old {};
  if (::fstatat(upload.folder, upload.name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    ::fchmod(file, old.st_mode & 0777);
  }
}

// A refusal for the file system's reason, unless the reason is the server's
// own: no descriptor left.
UploadStart deniedBy(int error) {
  return error == EMFILE || error == ENFILE ? UploadStart::NoDescriptors : UploadStart::Denied;
}

UploadStart openUpload(const char* root, const char* name, bool replace, FileHandle& file, PendingUpload& upload) {
  std::vector<std::string_view> parts = componentsOf(name);
  if (parts.empty() || parts.back().empty() || parts.back().size() >= kNameCapacity) return UploadStart::Denied;

  // The folder's components as they exist, each looked up without case where
  // it does not exist as sent.
  const std::string rootText = *root != '\0' ? root : ".";
  std::string folderText = rootText;
  std::string relative;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string part = existingName(folderText, parts[i]);
    if (part.empty()) return UploadStart::Denied;
    folderText += '/';
    folderText += part;
    if (!relative.empty()) relative += '/';
    relative += part;
  }

  const int rootFd = ::open(rootText.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return deniedBy(errno);
  upload.folder = openFolderBeneath(rootFd, relative);
  const int folderError = errno;
  ::close(rootFd);
  if (upload.folder < 0) return deniedBy(folderError);

  // The target is asked for through the folder held open, never again by
  // its path, which could lead elsewhere meanwhile.
  struct stat info {};
  std::string leaf = existingName(folderText, parts.back(), [&](const std::string& entry) {
    return ::fstatat(upload.folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  });
  const bool exists = !leaf.empty();
  if (!exists) leaf = parts.back();  // a new file takes the name as sent
  std::memcpy(upload.name, leaf.c_str(), leaf.size() + 1);
  if (exists) {
    if (!replace) return UploadStart::Exists;
    // A link is replaced, never written through; a file must be one the
    // server may write, as it had to be when uploads wrote in place.
    if (S_ISDIR(info.st_mode)) return UploadStart::Denied;
    if (!S_ISLNK(info.st_mode) &&
        (!S_ISREG(info.st_mode) || ::faccessat(upload.folder, upload.name, W_OK, AT_EACCESS) != 0)) {
      return UploadStart::Denied;
    }
  }

  int error = EOPNOTSUPP;
  if (!g_hiddenNamesAlways.load(std::memory_order_relaxed)) {
    file = ::openat(upload.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    error = file >= 0 ? 0 : errno;
  }
  if (file < 0 && (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)) {
    // A file system without files that have no name: a hidden one instead.
    error = placeUnderHiddenName(upload, [&](const char* hidden) {
      file = ::openat(upload.folder, hidden, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644);
      return file >= 0 ? 0 : errno;
    });
  }
  if (file < 0) return deniedBy(error);
  markInProgress(file);
  return UploadStart::Started;
}

}  // namespace

UploadStart startUpload(const char* root, const char* name, bool replace, FileHandle& file, PendingUpload& upload) {
  file = kInvalidFile;
  upload = PendingUpload{};
  UploadStart start = openUpload(root, name, replace, file, upload);
  if (start != UploadStart::Started) endUpload(upload);
  return start;
}

UploadEnd finishUpload(FileHandle file, PendingUpload& upload, bool replace) {
  if (upload.folder < 0 || ::fdatasync(file) != 0) return UploadEnd::Failed;
  if (replace) keepPermissions(file, upload);
  const bool named = upload.hidden[0] != '\0';
  if (!replace) {
    const int error = named ? (::linkat(upload.folder, upload.hidden, upload.folder, upload.name, 0) == 0 ? 0 : errno)
                            : linkUnnamed(file, upload.folder, upload.name);
    if (error == EEXIST) return UploadEnd::Exists;
    if (error != 0) return UploadEnd::Failed;
    if (named) ::unlinkat(upload.folder, upload.hidden, 0);
    upload.hidden[0] = '\0';
    return flushFolder(upload.folder) ? UploadEnd::InPlace : UploadEnd::Failed;
  }
  if (!named) {
    // A rename replaces in one step, but needs the file named first.
    const int error =
        placeUnderHiddenName(upload, [&](const char* hidden) { return linkUnnamed(file, upload.folder, hidden); });
    if (error != 0) return UploadEnd::Failed;
  }
  if (::renameat(upload.folder, upload.hidden, upload.folder, upload.name) != 0) return UploadEnd::Failed;
  upload.hidden[0] = '\0';
  return flushFolder(upload.folder) ? UploadEnd::InPlace : UploadEnd::Failed;
}

void useHiddenNamesForTesting(bool always) { g_hiddenNamesAlways.store(always, std::memory_order_relaxed); }

uint64_t folderFlushes() { return g_folderFlushes.load(std::memory_order_relaxed); }

void startWriteback(FileHandle file, int64_t offset, int64_t length) {
  ::sync_file_range(file, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool isHiddenUploadName(std::string_view name) {
  const std::string_view prefix(kHiddenUploadPrefix);
  size_t leaf = name.size();
  while (leaf > 0 && !isSeparator(name[leaf - 1])) --leaf;
  name.remove_prefix(leaf);
  // The case-insensitive look-up would find the file by any spelling.
  return name.size() >= prefix.size() && equalNoCase(name.substr(0, prefix.size()), prefix);
}

int removeLeftoverUploads(const char* root) {
  const int folder = ::open(*root != '\0' ? root : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;
  DIR* listing = ::fdopendir(::dup(folder));
  if (listing == nullptr) {
    ::close(folder);
    return 0;
  }
  // Names first, removals after: a folder changed while it is read may list
  // a name twice or not at all.
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    if (isHiddenUploadFile(entry->d_name)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  int removed = 0;
  for (const std::string& name : leftovers) {
    const int file = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    struct stat info {};
    // Only a regular file that no running upload holds: the lock of one
    // that runs, in this process or another, is still taken.
    if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode) && ::flock(file, LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(folder, name.c_str(), 0) == 0) {
      ++removed;
    }
    ::close(file);
  }
  ::close(folder);
  return removed;
}

void endUpload(PendingUpload& upload) {
  if (upload.folder < 0) return;
  if (upload.hidden[0] != '\0') ::unlinkat(upload.folder, upload.hidden, 0);
  ::close(upload.folder);
  upload = PendingUpload{};
}

}  // namespace brantlow::platform
