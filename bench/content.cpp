#include "bench/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brantlow::bench {

namespace {

uint64_t splitMix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string describeErrno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Bytes binaryPattern(size_t size) {
  Bytes content(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = splitMix(i / 8);
    size_t n = size - i < 8 ? size - i : 8;
    std::memcpy(content.data() + i, &word, n);
  }
  return content;
}

Bytes textPattern(size_t size) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-=+()[]{}<>/";
  Bytes content;
  content.reserve(size);
  uint64_t line = 0;
  while (content.size() < size) {
    uint64_t random = splitMix(line++);
    size_t length = static_cast<size_t>(random % 100);  // empty lines too
    for (size_t i = 0; i < length && content.size() < size; ++i) {
      random = splitMix(random);
      content.push_back(static_cast<uint8_t>(kAlphabet[random % (sizeof kAlphabet - 1)]));
    }
    if (content.size() < size) content.push_back('\n');
  }
  return content;
}

bool readWholeFile(const std::string& path, Bytes& content, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = describeErrno("cannot open", path);
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "not a regular file: " + path;
    ::close(fd);
    return false;
  }
  content.resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? describeErrno("cannot read", path) : "file shrank while read: " + path;
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

bool writeWholeFile(const std::string& path, const Bytes& content, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = describeErrno("cannot create", path);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = describeErrno("cannot write", path);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The servers run as other users; they must be able to read it.
  ::fchmod(fd, 0666);
  if (::close(fd) != 0) {
    error = describeErrno("cannot write", path);
    return false;
  }
  return true;
}

uint64_t netasciiLength(const Bytes& content) {
  uint64_t length = content.size();
  for (uint8_t byte : content) {
    if (byte == '\n' || byte == '\r') ++length;
  }
  return length;
}

void NetasciiDecoder::decode(const uint8_t* wire, size_t length, Bytes& out) {
  out.clear();
  for (size_t i = 0; i < length; ++i) {
    uint8_t byte = wire[i];
    if (pendingCr_) {
      pendingCr_ = false;
      if (byte == '\n') {
        out.push_back('\n');
        continue;
      }
      out.push_back('\r');
      if (byte == 0) continue;
    }
    if (byte == '\r') {
      pendingCr_ = true;
    } else {
      out.push_back(byte);
    }
  }
}

void NetasciiDecoder::finish(Bytes& out) {
  out.clear();
  if (pendingCr_) out.push_back('\r');
  pendingCr_ = false;
}

size_t NetasciiEncoder::fill(uint8_t* out, size_t capacity) {
  size_t count = 0;
  if (owed_ >= 0 && count < capacity) {
    out[count++] = static_cast<uint8_t>(owed_);
    owed_ = -1;
  }
  while (count < capacity && position_ < content_.size()) {
    uint8_t byte = content_[position_++];
    if (byte == '\n' || byte == '\r') {
      out[count++] = '\r';
      uint8_t second = byte == '\n' ? '\n' : 0;
      if (count < capacity) {
        out[count++] = second;
      } else {
        owed_ = second;
      }
    } else {
      out[count++] = byte;
    }
  }
  return count;
}

}  // namespace brantlow::bench
