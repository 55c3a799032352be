// The window timers of the original platform: one-shot deadlines, one per
// timer id, armed and cancelled from any thread and carried out by the UI
// thread. Time is the clock the table is given, platform::monotonicMs() or a
// test's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace brantlow::platform {

class TimerTable {
 public:
  static constexpr uint32_t kMinimumPeriodMs = 100;

  // Milliseconds of a monotonic clock.
  using Clock = int64_t (*)();

  // Ids 1 to `count`; the table is allocated here, once.
  explicit TimerTable(int count, Clock clock = monotonicMs);
  TimerTable(const TimerTable&) = delete;
  TimerTable& operator=(const TimerTable&) = delete;
  int count() const { return count_; }
  // A clock in place of the one the table was made with; null is
  // monotonicMs. The deadlines armed so far stay as they were.
  void setClock(Clock clock);

  struct Due {
    int id;
    uint32_t generation;
  };

  // Called when a deadline earlier than the one the UI thread waits for was
  // set; it must only wake the UI thread.
  using WakeFunction = void (*)(void* context);
  void setWakeFunction(WakeFunction function, void* context);

  // O(1), no lock and no allocation: they run for every packet. Re-arming
  // replaces the pending deadline. A period below the minimum (zero or
  // negative included) is armed as the minimum. Arming and cancelling one id
  // must be serialised by its caller (the engine holds the transfer's lock).
  void arm(int id, int64_t periodMs);
  void cancel(int id);
  bool armed(int id) const;

  // For the UI thread, just before it sleeps: milliseconds until the earliest
  // deadline (0 when one is due), or -1 when nothing is armed. Later armings
  // wake it only when they fall before what this returned.
  int64_t msUntilNext();
  // Collects the timers that are due now, at most `capacity`.
  int takeDue(Due* out, int capacity);
  // True when the timer still holds the arming that takeDue saw and is due;
  // callers test this under the lock that serialises arm and cancel.
  bool current(const Due& due) const;

  // Blocks until a timer is due or `wake()`; for a plain UI thread loop.
  void waitForDue(int64_t maxWaitMs);
  void wake();

 private:
  int64_t nowMs() const;
  void wakeWaiter();

  // One cache line per timer: receive threads re-arm different timers for
  // every packet and must not contend for a shared line.
  struct alignas(64) Timer {
    std::atomic<int64_t> deadline{0};  // 0: idle
    std::atomic<uint32_t> generation{0};
  };
  const int count_;
  const std::unique_ptr<Timer[]> timers_;
  std::atomic<Clock> clock_;
  // The deadline the UI thread sleeps toward; 0 while it is not asleep.
  std::atomic<int64_t> waitingFor_{0};

  std::mutex waitMutex_;  // only for sleeping and waking
  std::condition_variable changed_;
  bool woken_ = false;
  std::atomic<WakeFunction> wakeFunction_{nullptr};
  std::atomic<void*> wakeContext_{nullptr};
};

}  // namespace brantlow::platform
