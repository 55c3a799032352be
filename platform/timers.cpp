#include "platform/timers.h"

#include <chrono>
#include <cstdint>

namespace brantlow::platform {

int64_t TimerTable::nowMs() {
  using namespace std::chrono;
  // Never 0, which marks an idle timer.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + 1;
}

void TimerTable::setWakeFunction(WakeFunction function, void* context) {
  std::lock_guard lock(mutex_);
  wakeFunction_ = function;
  wakeContext_ = context;
}

void TimerTable::notifyIfEarlier(int64_t deadline) {
  // Only a deadline earlier than the one the UI thread sleeps toward needs
  // it woken; every other arming on the packet path stays silent.
  if (waitingFor_ != 0 && deadline >= waitingFor_) return;
  waitingFor_ = deadline;
  changed_.notify_one();
  if (wakeFunction_ != nullptr) wakeFunction_(wakeContext_);
}

void TimerTable::arm(int id, int64_t periodMs) {
  if (id < 1 || id > kCount) return;
  if (periodMs < kMinimumPeriodMs) periodMs = kMinimumPeriodMs;
  int64_t deadline = nowMs() + periodMs;
  std::lock_guard lock(mutex_);
  deadline_[id - 1] = deadline;
  ++generation_[id - 1];
  notifyIfEarlier(deadline);
}

void TimerTable::cancel(int id) {
  if (id < 1 || id > kCount) return;
  std::lock_guard lock(mutex_);
  if (deadline_[id - 1] == 0) return;
  deadline_[id - 1] = 0;
  ++generation_[id - 1];
}

bool TimerTable::armed(int id) const {
  if (id < 1 || id > kCount) return false;
  std::lock_guard lock(mutex_);
  return deadline_[id - 1] != 0;
}

int64_t TimerTable::msUntilNext() {
  std::lock_guard lock(mutex_);
  int64_t earliest = 0;
  for (int64_t deadline : deadline_) {
    if (deadline != 0 && (earliest == 0 || deadline < earliest)) earliest = deadline;
  }
  waitingFor_ = earliest != 0 ? earliest : INT64_MAX;
  if (earliest == 0) return -1;
  int64_t left = earliest - nowMs();
  return left > 0 ? left : 0;
}

int TimerTable::takeDue(Due* out, int capacity) {
  std::lock_guard lock(mutex_);
  int64_t now = nowMs();
  int count = 0;
  for (int i = 0; i < kCount && count < capacity; ++i) {
    if (deadline_[i] != 0 && deadline_[i] <= now) out[count++] = {i + 1, generation_[i]};
  }
  // Whoever sleeps next computes a fresh deadline.
  waitingFor_ = 0;
  return count;
}

bool TimerTable::current(const Due& due) const {
  if (due.id < 1 || due.id > kCount) return false;
  std::lock_guard lock(mutex_);
  return deadline_[due.id - 1] != 0 && generation_[due.id - 1] == due.generation;
}

void TimerTable::waitForDue(int64_t maxWaitMs) {
  std::unique_lock lock(mutex_);
  int64_t start = nowMs();
  int64_t limit = start + maxWaitMs;
  while (!woken_) {
    int64_t earliest = 0;
    for (int64_t deadline : deadline_) {
      if (deadline != 0 && (earliest == 0 || deadline < earliest)) earliest = deadline;
    }
    int64_t now = nowMs();
    if (earliest != 0 && earliest <= now) break;
    int64_t until = earliest != 0 && earliest < limit ? earliest : limit;
    if (until <= now) break;
    waitingFor_ = until;
    changed_.wait_for(lock, std::chrono::milliseconds(until - now));
  }
  woken_ = false;
  waitingFor_ = 0;
}

void TimerTable::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  changed_.notify_all();
  if (wakeFunction_ != nullptr) wakeFunction_(wakeContext_);
}

}  // namespace brantlow::platform
