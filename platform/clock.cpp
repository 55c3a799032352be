#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace brantlow::platform {

namespace {

int64_t realMonotonic() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::atomic<MonotonicSource> g_monotonic{realMonotonic};

}  // namespace

uint32_t tickCount() { return static_cast<uint32_t>(monotonicMs()); }

int64_t monotonicMs() { return g_monotonic.load(std::memory_order_relaxed)(); }

void setMonotonicSource(MonotonicSource source) { g_monotonic.store(source != nullptr ? source : realMonotonic); }

TimeOfDay localTimeOfDay() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return {local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace brantlow::platform
