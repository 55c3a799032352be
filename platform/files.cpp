#include "platform/files.h"
#include "platform/name_index.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brantlow::platform {

namespace {

bool isRegular(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

FileHandle keepIfRegular(int fd) {
  if (fd < 0) return kInvalidFile;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return kInvalidFile;
  }
  return fd;
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

}  // namespace

bool entryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string existingName(const std::string& folder, std::string_view name) {
  return existingName(folder, name, [&](const std::string& entry) { return entryExists(joined(folder, entry)); });
}

std::string existingName(const std::string& folder, std::string_view name,
                         const std::function<bool(const std::string&)>& exists) {
  std::string exact(name);
  if (exists(exact)) return exact;
  // The folder's names are indexed, so that a root of many files is not read
  // for every name.
  std::string match = NameIndex::shared().find(folder, name);
  return !match.empty() && exists(match) ? match : std::string();
}

std::string resolvePath(const char* path) {
  // The name as sent usually exists: one stat instead of one per component.
  std::string direct(path);
  for (char& c : direct) {
    if (c == '\\') c = '/';
  }
  if (entryExists(direct)) return direct;
  const std::string_view name(path);
  std::string result = !name.empty() && isSeparator(name.front()) ? "/" : "";
  bool resolving = true;
  for (std::string_view component : PathComponents(name)) {
    std::string found;
    if (resolving && component != "." && component != "..") {
      found = existingName(result, component);
      resolving = !found.empty();  // nothing below a missing component exists either
    }
    result = joined(result, found.empty() ? component : std::string_view(found));
  }
  // Keep a trailing separator: "dir/" must still name the directory.
  if (endsWithSeparator(name) && !result.empty() && result.back() != '/') result.push_back('/');
  return result;
}

FileHandle openForReading(const char* path) {
  std::string resolved = resolvePath(path);
  if (resolved.empty() || !isRegular(resolved)) return kInvalidFile;
  // Non-blocking, so that a FIFO swapped in after the test above cannot hang
  // the receive thread in open(); keepIfRegular then refuses it. A regular
  // file reads the same either way.
  return keepIfRegular(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

bool isFolder(const char* path) {
  const std::string resolved = resolvePath(path);
  struct stat info {};
  return !resolved.empty() && ::stat(resolved.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

namespace {

// Calls `read(done)` until `total` bytes are in or the file ends, again where
// a signal cut a read short: the bytes read, or -1.
template <typename Read>
ssize_t readUntil(size_t total, Read read) {
  size_t done = 0;
  while (done < total) {
    ssize_t got = read(done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t readFile(FileHandle file, void* buffer, size_t length) {
  return readUntil(length, [&](size_t done) { return ::read(file, static_cast<char*>(buffer) + done, length - done); });
}

ssize_t readBlocksAt(FileHandle file, uint8_t* const* buffers, int count, size_t each, int64_t offset) {
  constexpr int kMostVectors = 1024;  // IOV_MAX
  iovec vectors[kMostVectors];
  return readUntil(static_cast<size_t>(count) * each, [&](size_t done) {
    // The buffers not yet filled, the first of them perhaps in part.
    const int first = static_cast<int>(done / each);
    int used = 0;
    for (int i = first; i < count && used < kMostVectors; ++i, ++used) {
      const size_t skip = i == first ? done % each : 0;
      vectors[used] = {buffers[i] + skip, each - skip};
    }
    return ::preadv(file, vectors, used, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

int64_t filePosition(FileHandle file) { return ::lseek(file, 0, SEEK_CUR); }

int64_t seekFile(FileHandle file, int64_t position) { return ::lseek(file, static_cast<off_t>(position), SEEK_SET); }

bool writeFile(FileHandle file, const void* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t put = ::write(file, static_cast<const char*>(data) + done, length - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

int64_t fileSize(FileHandle file) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return -1;
  return info.st_size;
}

void closeFile(FileHandle& file) {
  if (file != kInvalidFile) ::close(file);
  file = kInvalidFile;
}

void adviseSequential(FileHandle file) { ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool freeBytesAvailable(const char* directory, uint64_t& bytes) {
  struct statvfs info {};
  if (::statvfs(directory != nullptr && *directory != '\0' ? directory : ".", &info) != 0) return false;
  bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  return true;
}

}  // namespace brantlow::platform
