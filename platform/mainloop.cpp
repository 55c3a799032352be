#include "platform/mainloop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/timers.h"

namespace brantlow::platform {

namespace {

void wakeLoop(void* context) { static_cast<MainLoop*>(context)->wake(); }

void drainCounter(int fd) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t got = ::read(fd, &value, sizeof value);
}

}  // namespace

MainLoop::MainLoop() { wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

MainLoop::~MainLoop() {
  if (timers_ != nullptr) timers_->setWakeFunction(nullptr, nullptr);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void MainLoop::watchReadable(int fd, std::function<void()> handler) {
  if (fd >= 0) watches_.push_back({fd, std::move(handler), nullptr});
}

void MainLoop::watchWritable(int fd, std::function<bool()> wanted, std::function<void()> handler) {
  if (fd >= 0) watches_.push_back({fd, std::move(handler), std::move(wanted)});
}

void MainLoop::unwatch(int fd) {
  std::erase_if(watches_, [fd](const Watch& watch) { return watch.fd == fd; });
}

void MainLoop::attachTimers(TimerTable& timers, std::function<void()> dueHandler) {
  timers_ = &timers;
  dueHandler_ = std::move(dueHandler);
  timers.setWakeFunction(wakeLoop, this);
}

void MainLoop::post(std::function<void()> work) {
  bool first;
  {
    std::lock_guard lock(postedMutex_);
    first = posted_.empty();
    posted_.push_back(std::move(work));
  }
  // Work that joins a queue already waiting rides on the wake-up it has.
  if (first) wake();
}

void MainLoop::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t put = ::write(wakeFd_, &one, sizeof one);
}

void MainLoop::quit(int code) {
  quit_ = true;
  exitCode_ = code;
}

void MainLoop::runPending() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(postedMutex_);
    work.swap(posted_);
  }
  for (auto& item : work) item();
}

int MainLoop::run() {
  std::vector<pollfd> fds;
  while (!quit_) {
    runPending();
    if (quit_) break;
    if (timers_ != nullptr) dueHandler_();
    if (quit_) break;

    int timeout = -1;
    if (timers_ != nullptr) {
      int64_t left = timers_->msUntilNext();
      if (left >= 0) timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    size_t firstWatch = fds.size();
    for (const Watch& watch : watches_) {
      // A writer with nothing to write is not woken by the room it has.
      const bool writer = static_cast<bool>(watch.wanted);
      fds.push_back({writer && !watch.wanted() ? -1 : watch.fd, static_cast<short>(writer ? POLLOUT : POLLIN), 0});
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      quit(1);
      break;
    }
    if (fds[0].revents != 0) drainCounter(wakeFd_);
    // Handlers may change the watch list; take the ready ones by fd first.
    std::vector<std::pair<int, bool>> readyFds;  // and whether for room to write
    for (size_t i = firstWatch; i < fds.size(); ++i) {
      if (fds[i].revents != 0) readyFds.emplace_back(fds[i].fd, fds[i].events == POLLOUT);
    }
    for (const auto& [fd, writer] : readyFds) {
      auto it = std::find_if(watches_.begin(), watches_.end(), [fd = fd, writer = writer](const Watch& w) {
        return w.fd == fd && static_cast<bool>(w.wanted) == writer;
      });
      if (it != watches_.end()) {
        auto handler = it->handler;
        handler();
      }
    }
  }
  return exitCode_;
}

}  // namespace brantlow::platform
