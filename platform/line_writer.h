// Lines for a descriptor that nobody may read for a while (stdout on a pipe
// left open under `less`, a journal that is stuck): held in a queue of a
// bounded size and written only as the descriptor takes them, so that no
// thread ever waits on the write. When the queue is full its oldest lines
// are dropped and counted, and a line `dropped<TAB>N` takes their place
// once the descriptor takes lines again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace brantlow::platform {

class LineWriter {
 public:
  static constexpr size_t kDefaultCapacity = 1 << 20;  // bytes of lines waiting

  // Writes to `fd`, which stays open and unchanged: a pipe or a terminal is
  // written through a description of its own that never blocks, a socket
  // with sends that never block, a file as it is.
  explicit LineWriter(int fd, size_t capacity = kDefaultCapacity);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Any thread: queues `line`, a whole line with its newline. True when the
  // queue was empty, so that the thread that writes is to be woken.
  bool push(std::string line);

  // The writing thread only. The descriptor to wait on for room, and
  // whether anything waits to be written.
  int fd() const { return own_ >= 0 ? own_ : fd_; }
  bool pending() const;
  // Writes what the descriptor takes now, without waiting: after a wait
  // that found it writable, or at any time.
  void writeSome();
  // At the end: writes what is left, waiting up to `ms` in all for room.
  void drain(int ms);

  // Lines dropped so far, for the tests.
  uint64_t droppedLines() const;

 private:
  // How the descriptor is written without waiting: through the description
  // of our own, with sends that do not wait, as a file (which never waits
  // for a reader), or, where none of these can be had, at most a pipe's
  // atomic size at a time once it is writable.
  enum class Kind { Own, Sent, File, Plain };
  // One write of up to `length` bytes from `data`: the bytes written, 0
  // when the descriptor takes none now, -1 when it never will.
  ssize_t put(const char* data, size_t length);
  bool takeNext();

  const int fd_;
  const size_t capacity_;
  int own_ = -1;  // the description of our own, when there is one
  Kind kind_ = Kind::Plain;

  // The line under way, written in part, and when it is a dropped line the
  // count it tells; the writing thread's alone.
  std::string current_;
  size_t written_ = 0;
  uint64_t currentDropped_ = 0;

  mutable std::mutex mutex_;  // the rest
  bool broken_ = false;       // the reader is gone for good: nothing more is kept
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  uint64_t droppedNow_ = 0;    // since the last dropped line was written
  uint64_t droppedTotal_ = 0;  // ever
};

}  // namespace brantlow::platform
