#include "platform/line_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

namespace brantlow::platform {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool writable(int fd, int ms) {
  pollfd wanted{fd, POLLOUT, 0};
  return ::poll(&wanted, 1, ms) > 0 && (wanted.revents & POLLOUT) != 0;
}

std::string droppedLine(uint64_t count) { return "dropped\t" + std::to_string(count) + "\n"; }

}  // namespace

LineWriter::LineWriter(int fd, size_t capacity) : fd_(fd), capacity_(capacity) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::Sent;
  } else if (S_ISREG(info.st_mode)) {
    kind_ = Kind::File;
  } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // Opened again, the pipe or terminal gives a description of its own:
    // made non-blocking, it changes nothing for the shell or the other
    // programs that share the one we were given.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    own_ = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own_ >= 0) kind_ = Kind::Own;
  }
}

LineWriter::~LineWriter() {
  if (own_ >= 0) ::close(own_);
}

bool LineWriter::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (broken_) return false;
  const bool wasEmpty = lines_.empty();
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  while (bytes_ > capacity_ && !lines_.empty()) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++droppedNow_;
    ++droppedTotal_;
  }
  return wasEmpty;
}

bool LineWriter::pending() const {
  if (written_ < current_.size()) return true;
  std::lock_guard lock(mutex_);
  return !broken_ && (!lines_.empty() || droppedNow_ > 0);
}

uint64_t LineWriter::droppedLines() const {
  std::lock_guard lock(mutex_);
  return droppedTotal_;
}

bool LineWriter::takeNext() {
  std::lock_guard lock(mutex_);
  current_.clear();
  written_ = 0;
  currentDropped_ = 0;
  if (droppedNow_ > 0) {
    // In the place of the lines it tells of, before those that came after.
    currentDropped_ = std::exchange(droppedNow_, 0);
    current_ = droppedLine(currentDropped_);
    return true;
  }
  if (lines_.empty()) return false;
  current_ = std::move(lines_.front());
  lines_.pop_front();
  bytes_ -= current_.size();
  return true;
}

ssize_t LineWriter::put(const char* data, size_t length) {
  ssize_t put = -1;
  switch (kind_) {
    case Kind::Own:
      put = ::write(own_, data, length);
      break;
    case Kind::Sent:
      put = ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case Kind::File:
      put = ::write(fd_, data, length);
      break;
    case Kind::Plain:
      // A blocking descriptor with room takes PIPE_BUF bytes without waiting.
      if (!writable(fd_, 0)) return 0;
      put = ::write(fd_, data, std::min<size_t>(length, PIPE_BUF));
      break;
  }
  if (put >= 0) return put;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

void LineWriter::writeSome() {
  for (;;) {
    if (written_ == current_.size() && !takeNext()) return;
    if (currentDropped_ > 0 && written_ == 0) {
      // Not begun yet: lines dropped meanwhile join the same count.
      std::lock_guard lock(mutex_);
      if (droppedNow_ > 0) {
        currentDropped_ += std::exchange(droppedNow_, 0);
        current_ = droppedLine(currentDropped_);
      }
    }
    const ssize_t put = this->put(current_.data() + written_, current_.size() - written_);
    if (put == 0) return;
    if (put < 0) {
      // Nobody will ever read it (EPIPE, EBADF): nothing is kept for it.
      std::lock_guard lock(mutex_);
      broken_ = true;
      lines_.clear();
      bytes_ = 0;
      droppedNow_ = 0;
      current_.clear();
      written_ = 0;
      return;
    }
    written_ += static_cast<size_t>(put);
  }
}

void LineWriter::drain(int ms) {
  const int64_t until = nowMs() + ms;
  for (;;) {
    writeSome();
    if (!pending()) return;
    const int64_t left = until - nowMs();
    if (left <= 0 || !writable(fd(), static_cast<int>(left))) return;
  }
}

}  // namespace brantlow::platform
