// The UI thread of the headless front end: waits for descriptors, posted
// work and timer deadlines in one poll.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace brantlow::platform {

class TimerTable;

class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void watchReadable(int fd, std::function<void()> handler);
  // Runs `handler` when `fd` has room to write, waited for only while
  // `wanted()` says there is something to write.
  void watchWritable(int fd, std::function<bool()> wanted, std::function<void()> handler);
  void unwatch(int fd);
  // Runs `dueHandler` on this thread whenever a timer of `timers` falls due.
  void attachTimers(TimerTable& timers, std::function<void()> dueHandler);

  void post(std::function<void()> work);  // any thread
  void wake();                            // any thread
  int run();                              // until quit(); returns its code
  void runPending();                      // the posted work, now
  void quit(int code);

 private:
  struct Watch {
    int fd;
    std::function<void()> handler;
    std::function<bool()> wanted;  // a watch for room to write, when set
  };
  int wakeFd_ = -1;
  std::vector<Watch> watches_;
  TimerTable* timers_ = nullptr;
  std::function<void()> dueHandler_;
  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
  bool quit_ = false;
  int exitCode_ = 0;
};

}  // namespace brantlow::platform
