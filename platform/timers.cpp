#include "platform/timers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace brantlow::platform {

TimerTable::TimerTable(int count, Clock clock)
    : count_(std::max(count, 0)),
      timers_(new Timer[static_cast<size_t>(count_)]),
      clock_(clock != nullptr ? clock : monotonicMs) {}

void TimerTable::setClock(Clock clock) { clock_.store(clock != nullptr ? clock : monotonicMs); }

int64_t TimerTable::nowMs() const {
  // Never 0, which marks an idle timer.
  return clock_.load(std::memory_order_relaxed)() + 1;
}

void TimerTable::setWakeFunction(WakeFunction function, void* context) {
  wakeContext_.store(context);
  wakeFunction_.store(function);
}

void TimerTable::wakeWaiter() {
  {
    std::lock_guard lock(waitMutex_);
    woken_ = true;
  }
  changed_.notify_all();
  if (WakeFunction function = wakeFunction_.load()) function(wakeContext_.load());
}

void TimerTable::arm(int id, int64_t periodMs) {
  if (id < 1 || id > count_) return;
  if (periodMs < kMinimumPeriodMs) periodMs = kMinimumPeriodMs;
  const int64_t deadline = nowMs() + periodMs;
  timers_[id - 1].generation.fetch_add(1, std::memory_order_relaxed);
  timers_[id - 1].deadline.store(deadline, std::memory_order_seq_cst);
  // Only a deadline before the one the UI thread sleeps toward needs it
  // woken; every other arming on the packet path stays silent. A UI thread
  // that is not asleep (0) scans the table before it sleeps. The exchange
  // makes sure that one waker does it.
  int64_t waiting = waitingFor_.load(std::memory_order_seq_cst);
  while (waiting != 0 && deadline < waiting) {
    if (waitingFor_.compare_exchange_weak(waiting, 0)) {
      wakeWaiter();
      return;
    }
  }
}

void TimerTable::cancel(int id) {
  if (id < 1 || id > count_) return;
  if (timers_[id - 1].deadline.load(std::memory_order_relaxed) == 0) return;
  timers_[id - 1].generation.fetch_add(1, std::memory_order_relaxed);
  timers_[id - 1].deadline.store(0, std::memory_order_release);
}

bool TimerTable::armed(int id) const {
  return id >= 1 && id <= count_ && timers_[id - 1].deadline.load(std::memory_order_acquire) != 0;
}

int64_t TimerTable::msUntilNext() {
  // Announce the sleep first, so that an arming from now on either sees it
  // and wakes the thread, or is seen by the scan below.
  waitingFor_.store(INT64_MAX, std::memory_order_seq_cst);
  int64_t earliest = 0;
  for (int i = 0; i < count_; ++i) {
    int64_t deadline = timers_[i].deadline.load(std::memory_order_seq_cst);
    if (deadline != 0 && (earliest == 0 || deadline < earliest)) earliest = deadline;
  }
  if (earliest == 0) return -1;
  int64_t expected = INT64_MAX;
  waitingFor_.compare_exchange_strong(expected, earliest);
  int64_t left = earliest - nowMs();
  return left > 0 ? left : 0;
}

int TimerTable::takeDue(Due* out, int capacity) {
  waitingFor_.store(0, std::memory_order_seq_cst);
  const int64_t now = nowMs();
  int count = 0;
  for (int i = 0; i < count_ && count < capacity; ++i) {
    int64_t deadline = timers_[i].deadline.load(std::memory_order_acquire);
    if (deadline != 0 && deadline <= now) out[count++] = {i + 1, timers_[i].generation.load(std::memory_order_relaxed)};
  }
  return count;
}

bool TimerTable::current(const Due& due) const {
  if (due.id < 1 || due.id > count_) return false;
  int64_t deadline = timers_[due.id - 1].deadline.load(std::memory_order_acquire);
  return deadline != 0 && deadline <= nowMs() &&
         timers_[due.id - 1].generation.load(std::memory_order_relaxed) == due.generation;
}

void TimerTable::waitForDue(int64_t maxWaitMs) {
  const int64_t limit = nowMs() + maxWaitMs;
  std::unique_lock lock(waitMutex_);
  while (!woken_) {
    lock.unlock();
    int64_t left = msUntilNext();
    lock.lock();
    if (woken_ || left == 0) break;
    int64_t now = nowMs();
    int64_t wait = left < 0 ? limit - now : std::min(left, limit - now);
    if (wait <= 0) break;
    changed_.wait_for(lock, std::chrono::milliseconds(wait));
  }
  woken_ = false;
  waitingFor_.store(0, std::memory_order_seq_cst);
}

void TimerTable::wake() { wakeWaiter(); }

}  // namespace brantlow::platform
